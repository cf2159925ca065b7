#include "pkcs11_vl3x/readConfig.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "Smartcards/terminalKeys.h"
#include "support/log.h"
#include "support/regularFile.h"
#include "support/secureMemory.h"

const char* const readConfig::kConfigPath = "/etc/pkcs11_vela3.conf";

namespace {

// Guards myConfig: the monitor thread logs (and so reads the log path) while
// C_Finalize may free the record.
std::mutex configMutex;
P11Configuration* myConfig = nullptr;

constexpr std::size_t kLineBuffer = 512;

bool valueIs(const char* value, const char* word) { return strcasecmp(value, word) == 0; }

// A known key matches in its plain form or with exactly one trailing blank.
bool keyMatches(const char* key, const char* known) {
  if (strcasecmp(key, known) == 0) return true;
  std::size_t n = std::strlen(known);
  return std::strlen(key) == n + 1 && key[n] == ' ' && strncasecmp(key, known, n) == 0;
}

void setUsePinPad(P11Configuration& c, const char* v) { c.usePinPad = !valueIs(v, "false"); }
void setReadOnly(P11Configuration& c, const char* v) { c.ReadOnly = valueIs(v, "true"); }
void setThreading(P11Configuration& c, const char* v) { c.Threading = valueIs(v, "true"); }

void setLogPath(P11Configuration& c, const char* v) {
  std::size_t n = std::strlen(v);
  if (n > P11Configuration::kMaxValue) return;
  c.logPath.assign(v, n);
  // One trailing backslash is dropped here, once, instead of by every log call.
  if (!c.logPath.empty() && c.logPath.back() == '\\') c.logPath.pop_back();
}

void setUsd(P11Configuration& c, const char* v) {
  std::string dir(v);
  if (dir.size() > P11Configuration::kMaxValue) return;
  if (dir.empty() || dir.back() != '/') dir += '/';
  std::string data = dir + "_vela01.dat";
  std::string status = dir + "_vela00.dat";
  // Names that would not fit the fields are refused whole, not cut.
  if (data.size() > P11Configuration::kMaxValue) return;
  c.usdDataFile = data;
  c.usdStatusFile = status;
}

void replaceSecret(std::string& secret, const char* value) {
  secureWipe(&secret[0], secret.size());
  secret = value;
}

// Five characters, as the card's transport PIN has.
void setTransportPin(P11Configuration& c, const char* v) {
  if (std::strlen(v) == 5) replaceSecret(c.transportPin, v);
}

// Six bytes as twelve hexadecimal digits.
void setTransportPinBytes(P11Configuration& c, const char* v) {
  if (std::strlen(v) != 12) return;
  std::string bytes(6, '\0');
  for (std::size_t i = 0; i < 12; ++i) {
    const char ch = v[i];
    int nibble = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
    if (nibble < 0) {
      secureWipe(&bytes[0], bytes.size());
      return;
    }
    bytes[i / 2] = static_cast<char>(bytes[i / 2] << 4 | nibble);
  }
  secureWipe(&c.transportPinBytes[0], c.transportPinBytes.size());
  c.transportPinBytes.assign(bytes.data(), bytes.size());  // may hold zero bytes
  secureWipe(&bytes[0], bytes.size());
}

// Six ASCII digits, as a card access number has.
void setPaceCAN(P11Configuration& c, const char* v) {
  if (std::strlen(v) != 6) return;
  for (const char* p = v; *p != '\0'; ++p)
    if (*p < '0' || *p > '9') return;
  replaceSecret(c.paceCAN, v);
}

void setTerminalKeyFile(P11Configuration& c, const char* v) {
  if (std::strlen(v) <= P11Configuration::kMaxValue) c.terminalKeyFile = v;
}

struct KnownKey {
  const char* name;
  void (*apply)(P11Configuration&, const char*);
};

// Known keys, matched in this order before the reservation rule.
constexpr KnownKey kKnownKeys[] = {
    {"usePinPad", setUsePinPad}, {"ReadOnly", setReadOnly}, {"Threading", setThreading},
    {"Log", setLogPath},         {"usd", setUsd},           {"TransportPin", setTransportPin},
    {"TransportPinBytes", setTransportPinBytes},
    {"PaceCAN", setPaceCAN},
    {"TerminalKeyFile", setTerminalKeyFile},
};

}  // namespace

P11Configuration::P11Configuration() { init(); }

P11Configuration::P11Configuration(std::FILE* file) { readFrom(file); }

P11Configuration::~P11Configuration() {
  secureWipe(&transportPin[0], transportPin.size());
  secureWipe(&transportPinBytes[0], transportPinBytes.size());
  secureWipe(&paceCAN[0], paceCAN.size());
}

void P11Configuration::init() {
  std::FILE* file = openRegularFileForReading(readConfig::kConfigPath);
  if (file == nullptr) return;
  readFrom(file);
  std::fclose(file);
}

void P11Configuration::readFrom(std::FILE* file) {
  char line[kLineBuffer];
  bool inLongLine = false;  // reading the tail of a line longer than the buffer
  try {
    // Cleared before each read, so that a newline found is one just read, also behind a NUL
    // byte in the line.
    std::memset(line, 0, sizeof line);
    while (std::fgets(line, sizeof line, file) != nullptr) {
      bool complete = std::memchr(line, '\n', sizeof line) != nullptr || std::feof(file);
      if (!inLongLine) applyLine(line);
      inLongLine = !complete;
      std::memset(line, 0, sizeof line);
    }
  } catch (const std::bad_alloc&) {
    // Out of memory: what was read so far stays in force.
  }
  secureWipe(line, sizeof line);
}

void P11Configuration::applyLine(const char* line) {
  char key[kLineBuffer] = {0};
  char value[kLineBuffer] = {0};
  if (std::sscanf(line, "%511[^'=']=%511s", key, value) == 2 && key[0] != ';' && key[0] != '/' && key[0] != '#') {
    const KnownKey* match = nullptr;
    for (const KnownKey& known : kKnownKeys)
      if (match == nullptr && keyMatches(key, known.name)) match = &known;
    if (match != nullptr)
      match->apply(*this, value);
    else
      applyReservation(key, value);
  }
  secureWipe(value, sizeof value);  // the value may be the transport PIN or the access number
}

void P11Configuration::applyReservation(const char* key, const char* value) {
  // The value reads like "%d": optional sign, digits, anything after them ignored.
  char* end = nullptr;
  errno = 0;
  long number = std::strtol(value, &end, 10);
  if (end == value || errno == ERANGE || number < 1 || number > INT_MAX) return;
  if (std::strlen(key) > kMaxValue) return;  // a name that does not fit is not cut
  addReservation(key, static_cast<unsigned long>(number));
}

void P11Configuration::addReservation(const char* readerName, unsigned long slotID) {
  reservations.push_back(Reservation{slotID, readerName});
}

void readConfig::init() {
  bool created = false;
  bool pinPad = false, readOnly = false, threading = false;
  std::string logPath;
  {
    std::lock_guard<std::mutex> lock(configMutex);
    if (myConfig != nullptr) return;
    P11Configuration* config = new (std::nothrow) P11Configuration;
    if (config == nullptr) return;  // defaults are answered until a later read works
    myConfig = config;
    created = true;
    setLogPath(config->logPath);
    pinPad = config->usePinPad;
    readOnly = config->ReadOnly;
    threading = config->Threading;
    logPath = config->logPath;
  }
#ifdef VELA_WITH_LOG
  if (created) {
    LOG("PinPad: %s", pinPad ? "TRUE" : "FALSE");
    LOG("ReadOnly: %s", readOnly ? "TRUE" : "FALSE");
    LOG("Threading: %s", threading ? "TRUE" : "FALSE");
    LOG("Log Path: %s", logPath.empty() ? "---" : logPath.c_str());
  }
#else
  (void)created, (void)pinPad, (void)readOnly, (void)threading;
#endif
}

void readConfig::cleanUp() {
  std::lock_guard<std::mutex> lock(configMutex);
  delete myConfig;
  myConfig = nullptr;
  setLogPath(std::string());
}

namespace {

// Reads one field of the record, reading the file first; the defaults when it cannot be had.
template <typename T>
T readSetting(T P11Configuration::*field, T fallback) {
  readConfig::init();
  std::lock_guard<std::mutex> lock(configMutex);
  return myConfig != nullptr ? myConfig->*field : fallback;
}

}  // namespace

bool readConfig::usePinPad() { return readSetting(&P11Configuration::usePinPad, true); }
bool readConfig::useThreading() { return readSetting(&P11Configuration::Threading, true); }
bool readConfig::ReadOnly() { return readSetting(&P11Configuration::ReadOnly, false); }
std::string readConfig::getLogPath() { return readSetting(&P11Configuration::logPath, std::string()); }
std::string readConfig::getUSDDataFile() {
  return readSetting(&P11Configuration::usdDataFile, std::string("/media/SD_VELA/_vela01.dat"));
}
std::string readConfig::getUSDStatusFile() {
  return readSetting(&P11Configuration::usdStatusFile, std::string("/media/SD_VELA/_vela00.dat"));
}
std::string readConfig::getTransportPin() { return readSetting(&P11Configuration::transportPin, std::string("12345")); }
std::string readConfig::getTransportPinBytes() {
  return readSetting(&P11Configuration::transportPinBytes, std::string(6, '\0'));
}
std::string readConfig::getPaceCAN() { return readSetting(&P11Configuration::paceCAN, std::string("123456")); }
std::string readConfig::getTerminalKeyFile() { return readSetting(&P11Configuration::terminalKeyFile, std::string()); }

namespace {

constexpr long kMaxTerminalKeyFile = 64 * 1024;

// The whole file into text (wiped by the caller), its length in *len; false when it cannot be
// read or is too long.
bool readWholeFile(const std::string& path, std::vector<char>& text, std::size_t* len) {
  std::FILE* file = openRegularFileForReading(path.c_str());
  if (file == nullptr) return false;
  text.assign(kMaxTerminalKeyFile + 1, '\0');
  *len = std::fread(text.data(), 1, text.size(), file);
  std::fclose(file);
  return *len <= static_cast<std::size_t>(kMaxTerminalKeyFile);
}

}  // namespace

std::shared_ptr<const TerminalKeyMaterial> readConfig::getTerminalKeys() {
  const std::string path = getTerminalKeyFile();
  if (path.empty()) return nullptr;
  std::vector<char> text;
  std::size_t len = 0;
  std::string error;
  std::shared_ptr<const TerminalKeyMaterial> keys;
  if (readWholeFile(path, text, &len))
    keys = TerminalKeyMaterial::parse(text.data(), len, &error);
  else
    error = "cannot be read, or longer than 64 KiB";
  secureWipe(text.data(), text.size());
  if (keys) return keys;
  LOG("TerminalKeyFile %s: %s", path.c_str(), error.c_str());
  return TerminalKeyMaterial::none();
}

std::vector<Reservation> readConfig::getReservations() {
  return readSetting(&P11Configuration::reservations, std::vector<Reservation>());
}

// The settings read by a call made outside C_Initialize/C_Finalize (a log line of a refused
// call, say) are freed when the library is unloaded.
__attribute__((destructor)) static void freeConfigurationAtUnload() { readConfig::cleanUp(); }
