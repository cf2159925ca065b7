// The reader over PC/SC Lite, and the static reader queries used without a card object.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Smartcards/cardOptions.h"
#include "Smartcards/terminal.h"

class Terminal_PCSC : public Terminal {
 public:
  Terminal_PCSC();
  explicit Terminal_PCSC(unsigned long shareMode);
  // The options decide whether the pin-pad is used and which access number PACE sends.
  explicit Terminal_PCSC(const CardOptions& options, unsigned long shareMode = SCARD_SHARE_SHARED);
  ~Terminal_PCSC() override;

  const CardOptions& options() const { return options_; }

  // How the key-press loop waits between two polls of the reader (a sleep unless replaced).
  using KeyPollPause = std::function<void(std::chrono::milliseconds)>;
  void setKeyPollPause(KeyPollPause pause) { keyPollPause_ = std::move(pause); }

  bool ReaderConnected() override;
  bool CardInserted() override;
  long Connect(const char* reader) override;
  long Connect() override;
  long DisConnect() override;
  long DisConnect(unsigned long disposition) override;
  long BeginTransaction() override;
  long EndTransaction() override;
  long ResetCard() override;
  // Resets the card only when no other connection holds it: 0 once reset;
  // SCARD_E_SHARING_VIOLATION when another connection (another application) holds the card,
  // which is then left as it is; else what failed. Either way the connection is made again
  // afterwards unless that connect failed (isConnected tells). Waits while another
  // connection is inside a transaction.
  long ResetCardIfSoleUser();
  long Cancel() override;
  SCARD_READERSTATE* getStatus() override;
  SCARD_READERSTATE* getStatus(const char* reader) override;
  long getAttribute(unsigned long attrId, unsigned char** value, unsigned long* valueLen) override;
  long GetCardStatus(unsigned long& state, unsigned long& protocol, unsigned char* atr, unsigned long& atrLen) override;
  long Transmit(const unsigned char* apdu, unsigned long apduLen, unsigned char** response, unsigned long* responseLen,
                unsigned short* sw, ApduSecrecy secrecy = ApduSecrecy::None) override;

  unsigned long activeProtocol() const { return protocol_; }
  // A card was taken out or put in since the first connect, and a later connection (a connect,
  // or the reconnect after a failed exchange) reached the card now in the reader.
  bool cardMovedSinceConnect() const { return cardMoved_; }
  // Looks at the reader's count now: false once a card was taken out or put in since the first
  // connect, also when no connection has noticed it yet.
  bool cardUnmovedSinceConnect() {
    noteCardEvents();
    return !cardMoved_;
  }

  // Pin-pad and PACE, after PC/SC part 10.
  bool CheckReaderForVeriyPinFeature(unsigned long* verifyPinStart, unsigned long* verifyPinFinish,
                                     unsigned long* getKeyPressed, int* minPin, int* maxPin, int* entryValidation);
  bool CheckReaderPinPadFeatures(unsigned long* verifyPinStart, unsigned long* verifyPinFinish,
                                 unsigned long* getKeyPressed);
  long VerifyPinPad(unsigned char ref);
  long VerifyPinPad(unsigned char ref, bool iso9564);
  bool Pace();
  static int PCSCv2Part10_find_TLV_property_by_tag_from_buffer(const unsigned char* buffer, int length, int tag,
                                                               int* value);
  static int PCSCv2Part10_find_TLV_property_by_tag_from_hcard(long card, int tag, int* value);
  static std::vector<unsigned char> pinVerifyStructure(unsigned char ref, bool iso9564);
  static long mapPinPadReply(const std::vector<unsigned char>& reply);

  // Static queries; each uses a temporary PC/SC context of its own.
  static long ListReaders(char* buffer, unsigned long* len);
  static int ReaderCount();
  static bool ReaderConnected(const char* reader);
  static bool CardInserted(const char* reader);
  static long GetStatusChange(SCARD_READERSTATE* states, unsigned long count, unsigned long timeout);

  // The log form of an APDU: secret data shown as its length only.
  static std::string describeCommand(const unsigned char* apdu, unsigned long len, bool secretData);
  static std::string describeResponse(const unsigned char* reply, unsigned long len, bool secretData);

 protected:
  SCARDCONTEXT hContext = 0;
  SCARDHANDLE hCard = 0;
  unsigned long shareMode = SCARD_SHARE_SHARED;

 private:
  long followKeyPresses(unsigned long keyPressed);
  void noteCardEvents(unsigned long eventState);
  void noteCardEvents();

  unsigned long protocol_ = SCARD_PROTOCOL_T1;
  bool eventsCounted_ = false;
  unsigned long eventsAtFirstConnect_ = 0;
  bool cardMoved_ = false;
  CardOptions options_;
  KeyPollPause keyPollPause_;
};

// Terminal_PCSC::GetStatusChange that another thread can cut short. PC/SC cancels the waits of
// a context, so the context of the running wait is kept where cancel() finds it; once
// cancelled, later waits answer SCARD_E_CANCELLED at once, so a cancel that comes just before a
// wait is not lost.
class StatusWait {
 public:
  StatusWait() = default;
  StatusWait(const StatusWait&) = delete;
  StatusWait& operator=(const StatusWait&) = delete;

  long GetStatusChange(SCARD_READERSTATE* states, unsigned long count, unsigned long timeout);
  void cancel();

 private:
  std::mutex mutex_;
  SCARDCONTEXT context_ = 0;
  bool waiting_ = false;
  bool cancelled_ = false;
};
