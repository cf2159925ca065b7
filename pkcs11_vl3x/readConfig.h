// Settings from /etc/pkcs11_vela3.conf, read once at the first use of any setting.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class TerminalKeyMaterial;

// One reader reservation: the reader named exactly as the key was written gets slotID.
struct Reservation {
  unsigned long long slotID;
  std::string readerName;
};

// The one configuration record. Built with the defaults, then the file is applied.
class P11Configuration {
 public:
  P11Configuration();                          // defaults, then init()
  explicit P11Configuration(std::FILE* file);  // defaults, then the given file
  ~P11Configuration();                         // wipes the secrets (of every copy)
  P11Configuration(const P11Configuration&) = default;
  P11Configuration& operator=(const P11Configuration&) = default;
  void init();         // reads the fixed configuration path
  void readFrom(std::FILE* file);
  void addReservation(const char* readerName, unsigned long slotID);

  bool usePinPad = true;
  bool ReadOnly = false;
  bool Threading = true;
  std::string logPath;
  std::string usdDataFile = "/media/SD_VELA/_vela01.dat";
  std::string usdStatusFile = "/media/SD_VELA/_vela00.dat";
  std::vector<Reservation> reservations;
  // Built-in secrets that a site may change: the card issuer's transport PIN and the
  // card access number for PACE. Neither is ever logged.
  std::string transportPin = "12345";                          // signature card: 5 ASCII digits
  std::string transportPinBytes = std::string(6, '\0');        // other cards: 6 bytes
  std::string paceCAN = "123456";
  // The file holding the terminal key of device authentication; empty for the built-in one.
  std::string terminalKeyFile;

  static constexpr std::size_t kMaxValue = 255;  // longest path or reader name kept

 private:
  void applyLine(const char* line);
  void applyReservation(const char* key, const char* value);
};

// Static accessors; each reads the file first when it has not been read yet.
// All of them are safe against the reader monitor thread.
class readConfig {
 public:
  static void init();
  static void cleanUp();
  static bool usePinPad();
  static bool useThreading();
  static bool ReadOnly();
  static std::string getLogPath();
  static std::string getUSDDataFile();
  static std::string getUSDStatusFile();
  static std::vector<Reservation> getReservations();
  static std::string getTransportPin();
  static std::string getTransportPinBytes();
  static std::string getPaceCAN();
  static std::string getTerminalKeyFile();
  // The terminal key the TerminalKeyFile setting names, read from its file on each call: null
  // when none is named (the built-in key serves), a key that is not usable when the file cannot
  // be read or is malformed (device authentication then fails). The file's text is wiped after
  // reading; neither it nor the key ever reaches the log.
  static std::shared_ptr<const TerminalKeyMaterial> getTerminalKeys();

  static const char* const kConfigPath;
};
