// The reader interface under the card object, and the command APDU builder.
#pragma once

#include "Smartcards/pcscCodes.h"

// What of an exchange must not reach the log: PIN values, key material, deciphered data.
enum class ApduSecrecy { None, CommandData, ResponseData, Both };

class Terminal {
 public:
  Terminal() = default;
  virtual ~Terminal() = default;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  virtual bool ReaderConnected() = 0;
  virtual bool CardInserted() = 0;
  virtual long Connect(const char* reader) = 0;
  virtual long Connect() = 0;
  virtual long DisConnect() = 0;
  virtual long DisConnect(unsigned long disposition) = 0;
  virtual long BeginTransaction() = 0;
  virtual long EndTransaction() = 0;
  virtual long ResetCard() = 0;
  virtual long Cancel() = 0;
  virtual SCARD_READERSTATE* getStatus() = 0;
  virtual SCARD_READERSTATE* getStatus(const char* reader) = 0;
  virtual long getAttribute(unsigned long attrId, unsigned char** value, unsigned long* valueLen) = 0;
  virtual long GetCardStatus(unsigned long& state, unsigned long& protocol, unsigned char* atr,
                             unsigned long& atrLen) = 0;
  virtual long Transmit(const unsigned char* apdu, unsigned long apduLen, unsigned char** response,
                        unsigned long* responseLen, unsigned short* sw, ApduSecrecy secrecy = ApduSecrecy::None) = 0;

  const char* const* getReader() const { return &reader; }
  bool isConnected() const { return connected; }
  void setDisconnected() { connected = false; }
  long StartSession() { return 0; }
  long EndSession() { return 0; }

  // Builds a command APDU into a new array (*data in: the command data, kept by the
  // caller; out: the whole APDU). False, with nothing changed, for data over 65535 bytes.
  static bool CreateCAPDU(unsigned char cla, unsigned char ins, unsigned char p1, unsigned char p2, unsigned long le,
                          unsigned char** data, unsigned long& len, bool withLe);
  static bool CreateCAPDU(unsigned char cla, unsigned char ins, unsigned char p1, unsigned char p2, unsigned long le,
                          unsigned char** data, unsigned long& len);
  static bool CreateCAPDU(unsigned char cla, unsigned char ins, unsigned char p1, unsigned char p2,
                          unsigned char** data, unsigned long& len);

  // Command data of these instructions is secret whatever the caller says: VERIFY,
  // CHANGE REFERENCE DATA, RESET RETRY COUNTER.
  static ApduSecrecy secrecyOf(const unsigned char* apdu, unsigned long apduLen, ApduSecrecy requested);

 protected:
  const char* reader = nullptr;
  bool connected = false;
};
