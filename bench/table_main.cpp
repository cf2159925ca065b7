// Prints the tables of the result rows in the files given (written with --results).
#include <fstream>
#include <iostream>

#include "bench/table.h"

int main(int argc, char** argv) {
  std::vector<bench::ResultRow> rows;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i]);
    if (!in) {
      std::cerr << "cannot read " << argv[i] << '\n';
      return 1;
    }
    for (const bench::ResultRow& r : bench::readRows(in)) rows.push_back(r);
  }
  bench::printTables(std::cout, rows);
  return 0;
}
