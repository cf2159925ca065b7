// The card object of one slot: the reader connection, the card's last response,
// secure-messaging state, and every card command as a member operation.
#pragma once

#include <cryptopp/asn.h>
#include <cryptopp/integer.h>
#include <p11-kit/pkcs11.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Smartcards/cardOptions.h"
#include "Smartcards/pcscCodes.h"
#include "Smartcards/terminal_pcsc.h"
#include "support/secureBytes.h"

struct StatusTable;
class TerminalKeyMaterial;

// What a SELECT asks the card to answer with; P2 is the value times 4.
enum eFileInfo { FCI = 0, FCP = 1, FMD = 2, NONE = 3 };

class SmartCard_ISO {
 public:
  // The most data one reply may carry.
  static constexpr std::size_t kMaxReplyData = 8192;
  // READ BINARY addresses offsets up to 0x7FFF: the longest file a chained read can collect
  // is what lies below that offset and one reply read there.
  static constexpr std::size_t kLastBinaryOffset = 0x7FFF;
  static constexpr std::size_t kResponseSize = kLastBinaryOffset + kMaxReplyData;

  // Connects to the reader and tries PACE; options with the defaults serve tests.
  explicit SmartCard_ISO(const char* reader, const CardOptions& options = CardOptions());
  ~SmartCard_ISO();
  SmartCard_ISO(const SmartCard_ISO&) = delete;
  SmartCard_ISO& operator=(const SmartCard_ISO&) = delete;

  Terminal_PCSC& terminal() { return terminal_; }

  // The one road to the card. secrecy keeps PINs, keys and deciphered data out of the log.
  long Command(const unsigned char* apdu, int length, ApduSecrecy secrecy = ApduSecrecy::None);
  // Stores a reply (data and status word). A reply shorter than two bytes or with more than
  // kMaxReplyData bytes of data is refused and leaves no response and no status word.
  long storeResponse(const unsigned char* reply, unsigned long length);
  void clearResponse();

  // Status-word mappings: a transport failure passes unchanged, else the stored sw decides.
  long Error_Verify(long rc);
  long Error_Info(long rc);
  long Error_Select(long rc);

  // Presence and connection.
  bool tokenInserted();
  bool ReconnectIfNeeded();
  long getTokenPresent(bool* present);
  bool hasCard();
  static bool hasCard(const char* reader);
  bool stateMismatch(bool expectedConnected);
  // The card was taken out since the first connect, and the connection now reaches the one
  // in the reader (the same one powered afresh, or another).
  bool cardReplaced() const { return terminal_.cardMovedSinceConnect(); }
  long getATR(unsigned char** atr, unsigned long* atrLen);
  bool ResetCard();
  // The reset at the end of a login: only when no other connection (another application)
  // holds the card; Terminal_PCSC::ResetCardIfSoleUser's result. Secure messaging ends either way.
  long ResetCardIfSoleUser();
  bool bConnected() const { return terminal_.isConnected(); }
  void setTerminalDisconnected();
  const char* const* getReader() const { return terminal_.getReader(); }
  bool gotSMInfo() const;

  long BeginTransaction() { return terminal_.BeginTransaction(); }
  long EndTransaction() { return terminal_.EndTransaction(); }
  long Cancel() { return terminal_.Cancel(); }
  long GetCardStatus(unsigned long& state, unsigned long& protocol, unsigned char* atr, unsigned long& atrLen) {
    return terminal_.GetCardStatus(state, protocol, atr, atrLen);
  }
  static long GetStatusChange(SCARD_READERSTATE* states, unsigned long count, unsigned long timeout) {
    return Terminal_PCSC::GetStatusChange(states, count, timeout);
  }
  static long ListReaders(char* buffer, unsigned long* len) { return Terminal_PCSC::ListReaders(buffer, len); }
  static bool ReaderConnected(const char* reader) { return Terminal_PCSC::ReaderConnected(reader); }
  static int getReaderCount() { return Terminal_PCSC::ReaderCount(); }
  long StartSession() { return 0; }
  long EndSession() { return 0; }

  // Pin-pad entry and PACE on the reader.
  bool hasPinPad();
  long VerifyPinPad(unsigned char ref) { return terminal_.VerifyPinPad(ref, false); }
  long VerifyPinPadISO9564(unsigned char ref) { return terminal_.VerifyPinPad(ref, true); }
  bool paceReader = false;

  long getManufacturerID(unsigned char** id, unsigned long* len);
  long getManufacturerType(unsigned char** type, unsigned long* len);
  long getVersion(unsigned char** version, unsigned long* len);

  // SELECT in its forms; 0 on success.
  long SelectMF(eFileInfo info);
  long SelectMF();
  long SelectApplication(unsigned short fid, eFileInfo info);
  long SelectApplication(unsigned short fid);
  long Select(unsigned short fid, eFileInfo info);
  long Select(unsigned short fid);
  long selectableFID(unsigned short fid);
  long SelectApplicationAID(const unsigned char* aid, int len, eFileInfo info);
  long selectableAID(const unsigned char* aid, unsigned long len);
  long SelectApplication(const unsigned char* path, int len, eFileInfo info);
  long Select(const unsigned char* path, int len, eFileInfo info);

  // Reading; the data stay in response. Content that may be private (data objects) is read
  // with ApduSecrecy::ResponseData, so that the log shows its length only.
  long ReadBinary(unsigned short offset, unsigned char le);
  // Chained to the end of the file: the whole file, or an error and no data (never a part).
  long ReadBinary(unsigned short offset, ApduSecrecy secrecy = ApduSecrecy::None);
  long ReadBinary(unsigned short offset, unsigned char le, bool useLe, ApduSecrecy secrecy = ApduSecrecy::None);
  long ReadRecord(unsigned char number, ApduSecrecy secrecy = ApduSecrecy::None);
  long SearchRecord(const unsigned char* pattern, unsigned long len);

  // The card operating system's listing and space queries.
  long ListApplications();
  long ListFiles();
  long getCardSpace(bool freeSpace);
  long querySpace(unsigned long* value);
  long queryFreeSpace(unsigned long* value);

  // EF.DIR and the card number.
  unsigned long getApplications(unsigned char* buffer, unsigned long bufferLen);
  long hasApplication(const unsigned char* aid, unsigned long len);
  bool emptySlot(unsigned short fid1, unsigned short fid2, unsigned short fid3);
  long getCardNumber(unsigned char** number, unsigned long* len, unsigned short fid);
  long getCardNumber(unsigned char** number, unsigned long* len);
  long getCardNumberAsString(unsigned char** text, unsigned long* len, unsigned short fid);
  long getCardNumberAsString(unsigned char** text, unsigned long* len);

  // PIN commands. Every PIN copy is wiped after use.
  long Verify(unsigned char ref, const unsigned char* pin, unsigned long len);
  long VerifyISO9564(unsigned char ref, const unsigned char* pin, unsigned long len);
  long getPasswordStatus(unsigned char ref);
  long ChangeReferenceData(unsigned char ref, const unsigned char* oldPin, unsigned long oldLen,
                           const unsigned char* newPin, unsigned long newLen);
  long ChangeReferenceDataISO9564(unsigned char ref, const unsigned char* oldPin, unsigned long oldLen,
                                  const unsigned char* newPin, unsigned long newLen);
  long InitPin(unsigned char ref, const unsigned char* newPin, unsigned long newLen, const unsigned char* oldPin,
               unsigned long oldLen);
  long InitPinISO9564(unsigned char ref, const unsigned char* newPin, unsigned long newLen);
  long ResetReferenceData(unsigned char ref, const unsigned char* puk, unsigned long pukLen,
                          const unsigned char* newPin, unsigned long newLen);
  long getPasswordStatusFlags(unsigned short dfFid, unsigned char ref, unsigned long* flags);
  long getPasswordStatusFlags(const unsigned char* aid, unsigned long aidLen, unsigned char ref, unsigned long* flags);
  static unsigned long flagsFromPinStatus(unsigned short statusWord);
  static bool formISO9564Block(const unsigned char* pin, unsigned long len, unsigned char block[8]);

  // Security operations (class cla, MANAGE CHANNEL class 00). Results are PC/SC codes except
  // where noted; the card's answer stays in response.
  long openChannel();
  long GetRandomNumber(unsigned char n);
  long GetChallenge();
  // PSO DECIPHER; 0x80100001 unless 90 00. The answer (plaintext or shared secret) is secret:
  // callers wipe it with clearResponse() once taken.
  long DecryptData(const unsigned char* data, unsigned long len, bool paddingIndicator);
  long DecryptData(const unsigned char* data, unsigned long len);
  // PSO COMPUTE DIGITAL SIGNATURE, or a PKCS #1 type-1 block deciphered (viaDecipher) and on
  // the security card. Input too long for the padding is refused before sending.
  long SignData(const unsigned char* data, unsigned long len, unsigned long keyLen, bool viaDecipher, bool ecc);
  // keyLen: the key's modulus length in bytes, for keys other than 2048 bits.
  long SignData2048(const unsigned char* data, unsigned long len, bool viaDecipher, unsigned long keyLen = 256);
  long SignData1024(const unsigned char* data, unsigned long len, bool viaDecipher);
  long SignDataECC(const unsigned char* data, unsigned long len);
  // MSE SET; 0x80100001 unless 90 00.
  long mseSet(unsigned char p1, unsigned char p2, const unsigned char* data, unsigned long len);
  long verifyCertificate(const unsigned char* part1, unsigned long len1, const unsigned char* part2,
                         unsigned long len2);
  // CKR_PIN_INCORRECT (0xA0) when the card refuses.
  long ExternalAuthenticate(const unsigned char* data, unsigned long len, unsigned char p2,
                            ApduSecrecy secrecy = ApduSecrecy::CommandData);
  // GET CHALLENGE (8), the challenge enciphered with CalcDES (triple DES, CBC, zero IV; a 16-byte
  // key as K1 K2 K1) and EXTERNAL AUTHENTICATE with cryptogram || challenge for keyRef. 0 or as
  // ExternalAuthenticate; 0x80100004 for a key that is not 16 or 24 bytes, before any command.
  long ChallengeResponse(const unsigned char* key, unsigned long keyLen, unsigned char keyRef);
  // CKR_SIGNATURE_INVALID (0xC0) when the card refuses.
  long verifySignature(const unsigned char* data, int len);
  bool verifyOnCard(const unsigned char* sig, unsigned long sigLen, const unsigned char* hash, unsigned long hashLen,
                    const unsigned char* aid, unsigned long aidLen, unsigned char keyRef);

  // Writing. Every state-changing command succeeds only with 90 00; data of key material and
  // keys is passed with a secrecy so that it stays out of the log.
  long UpdateBinary(unsigned short offset, const unsigned char* data, int len,
                    ApduSecrecy secrecy = ApduSecrecy::None);
  long UpdateRecord(unsigned char number, const unsigned char* data, int len,
                    ApduSecrecy secrecy = ApduSecrecy::None);
  long AppendRecord(const unsigned char* data, int len, ApduSecrecy secrecy = ApduSecrecy::None);
  long DeleteFile();
  long ActivateEF();
  // userPin: the reference of the PIN that the new files' security conditions name (the user PIN
  // of the card's kind; 00 on the Morvel family).
  long CreateDFEx(unsigned short dfFid, const unsigned char* aid, int aidLen, unsigned short seFid,
                  unsigned short keyDirFid, int keyDirRecords, unsigned char userPin = 0x00);
  // secrecy keeps a private data object's content out of the log; a protected file is read,
  // changed and deleted after the PIN userPin.
  long CreateDataFile(unsigned short fid, const unsigned char* data, int len, bool protectedAccess,
                      ApduSecrecy secrecy = ApduSecrecy::None, unsigned char userPin = 0x00);
  long CreatePublicEncryptionKey(unsigned short fid, int modulusLen, int exponentLen, const unsigned char* modulus,
                                 const unsigned char* exponent);
  // The five CRT parts are modulusLen / 2 bytes each.
  long CreatePrivateEncryptionKey(unsigned short keyFid, unsigned short keyDirFid, unsigned char keyRef,
                                  int modulusLen, int exponentLen, const unsigned char* prime1,
                                  const unsigned char* prime2, const unsigned char* exponent1,
                                  const unsigned char* exponent2, const unsigned char* coefficient,
                                  const unsigned char* publicExponent);
  // An RSA private key whose parts come as big-endian numbers of any length (PKCS #11
  // attributes): each is left-padded to half the modulus, or the key is refused.
  struct RsaCrtParts {
    const unsigned char* prime1;
    unsigned long prime1Len;
    const unsigned char* prime2;
    unsigned long prime2Len;
    const unsigned char* exponent1;
    unsigned long exponent1Len;
    const unsigned char* exponent2;
    unsigned long exponent2Len;
    const unsigned char* coefficient;
    unsigned long coefficientLen;
    const unsigned char* publicExponent;
    unsigned long publicExponentLen;
  };
  long CreatePrivateEncryptionKey(unsigned short keyFid, unsigned short keyDirFid, unsigned char keyRef,
                                  int modulusLen, const RsaCrtParts& parts);
  // Changed and deleted after the PINs 00, 01 or 82, or userPin where it is none of them.
  long CreateCertFile(unsigned short fid, unsigned short size, unsigned char userPin = 0x00);

  // Builds the APDU and sends it; the APDU copy is wiped afterwards.
  long sendCommand(unsigned char cla, unsigned char ins, unsigned char p1, unsigned char p2, const unsigned char* data,
                   unsigned long dataLen, bool withLe, unsigned long le, ApduSecrecy secrecy = ApduSecrecy::None);

  // Card kinds by ATR. The instance forms read the ATR of the own reader first.
  static const unsigned char pucSigCardATR[13];
  static bool isContactedVELA3ATR(const unsigned char* atr, unsigned long len);
  static bool isSecurityCardATR(const unsigned char* atr, unsigned long len);
  static bool isSignatureCardATR(const unsigned char* atr, unsigned long len);
  static bool isContactlessVELA3ATR(const unsigned char* atr, unsigned long len);
  static bool isVELA3ATR(const unsigned char* atr, unsigned long len);
  bool isSignatureCardATR();
  bool isSecurityCardATR();
  bool isContactlessATR();

  // ---- Host-side cryptography: static, no card and no member state ----
  // (SmartCard_ISO_hash.cpp, SmartCard_ISO_des.cpp; the PKCS#11 layer calls them without a card.)
  // One-shot digests into out (20, 32, 48, 64 and 20 bytes); 0, they do not fail.
  static int DoSHA1(const unsigned char* data, unsigned int len, unsigned char* out);
  static int DoSHA256(const unsigned char* data, unsigned int len, unsigned char* out);
  static int DoSHA384(const unsigned char* data, unsigned int len, unsigned char* out);
  static int DoSHA512(const unsigned char* data, unsigned int len, unsigned char* out);
  static int DoRMD160(const unsigned char* data, unsigned long len, unsigned char* out);
  // The shape of DoSHA1 ... DoSHA512: 0 on success.
  using DigestFunction = int (*)(const unsigned char* data, unsigned int len, unsigned char* out);
  // ANSI X9.63: out = the first outLen bytes of Hash(Z || counter || SharedInfo) for counter
  // 1, 2, ... (at most 254 blocks). 0; 0x80100004 for too long an output or a missing argument;
  // else the first nonzero result of hash. A null sharedInfo adds nothing.
  static long compute_ANSI_X9_63_kdf(unsigned char* out, unsigned int outLen, const unsigned char* z,
                                     unsigned int zLen, const unsigned char* sharedInfo, unsigned int sharedInfoLen,
                                     DigestFunction hash, unsigned int hashLen);
  // Whether the RSA-PSS parameters (hash CKM_SHA_*, MGF CKG_MGF1_*, salt length) suit the
  // mechanism: the salt as long as the hash, any MGF1, a hash-specific mechanism only its hash.
  static bool ValidatePSSParams(unsigned long mechanism, unsigned long hashAlg, unsigned long mgf,
                                unsigned long sLen);
  // EMSA-PSS encoding of the message (hashed here) with a fresh salt into exactly outLen bytes,
  // the modulus length; 0, or -1 for an unknown hash or MGF or too short a block.
  static int DoRSAPSS(const unsigned char* msg, unsigned long msgLen, unsigned long sLen, int hashAlg, int mgf,
                      unsigned char* out, unsigned long outLen);
  // DES over a key buffer (byte 0 the key length 8, 16 or 24, then the key; 16 bytes are
  // K1 K2 K1). direction kDesEncrypt or kDesDecrypt, mode kDesEcb or kDesCbc; iv 8 bytes or null
  // for zeros; len a multiple of 8, no padding. Anything else leaves out untouched.
  static constexpr int kDesEncrypt = 1;
  static constexpr int kDesDecrypt = 0;
  static constexpr char kDesEcb = 'E';
  static constexpr char kDesCbc = 'C';
  static void CalcDES(int direction, char mode, const unsigned char* key, const unsigned char* in,
                      unsigned char* out, int len, const unsigned char* iv);

  // ---- Public-key operations in software: static, no card (SmartCard_ISO_verify.cpp) ----
  // Big-endian key material; exceptions of the library stay inside (a failed check is false).
  // x^e mod n; throws CryptoPP::Exception for an unusable key.
  static CryptoPP::Integer rsaEncrypt(const CryptoPP::Integer& x, const CryptoPP::Integer& n,
                                      const CryptoPP::Integer& e);
  // RSAES-PKCS1-v1_5 with fresh random padding; the caller keeps msgLen <= modulus length - 11.
  // Throws CryptoPP::Exception for an unusable key or too long a message.
  static CryptoPP::Integer rsaPKCSEncrypt(const unsigned char* msg, unsigned long msgLen,
                                          const CryptoPP::Integer& modulus, const CryptoPP::Integer& exponent);
  // RSASSA-PKCS1-v1_5 with the hash of CKM_SHA1/RIPEMD160/SHA256/384/512_RSA_PKCS; false for
  // any other mechanism.
  static bool verifyRSASS(const unsigned char* msg, unsigned long msgLen, const unsigned char* sig,
                          unsigned long sigLen, const unsigned char* modulus, unsigned long modLen,
                          const unsigned char* exponent, unsigned long expLen, unsigned long mechanism);
  // RSASSA-PSS with the parameter's hash (CKM_SHA_*), MGF (CKG_MGF1_*) and salt length.
  static bool verifyPSS(const unsigned char* msg, unsigned long msgLen, const unsigned char* sig, unsigned long sigLen,
                        const unsigned char* modulus, unsigned long modLen, const unsigned char* exponent,
                        unsigned long expLen, unsigned long hashAlg, unsigned long mgf, unsigned long sLen);
  // ECDSA over the named prime curve; sig is r || s, each as long as the group order.
  // CKM_ECDSA_SHA1 hashes msg with SHA-1; CKM_ECDSA takes msg as the hash (truncated to the
  // order's bit length); false for any other mechanism or a point off the curve.
  static bool verifyECDSA(const unsigned char* msg, unsigned long msgLen, const unsigned char* sig,
                          unsigned long sigLen, const unsigned char* x, unsigned long xLen, const unsigned char* y,
                          unsigned long yLen, unsigned long mechanism, const CryptoPP::OID& curve);
  // The payload of an RSA PKCS #1 block of type 1 (00 01, at least eight FF bytes, 00, payload,
  // as long as the modulus) that the signature carries; out holds at least the modulus length.
  // 0; 0x80100004 for a missing or unusable argument; 0x80100011 when the block is not of that
  // form or the signature is no representative (not as long as the modulus, or not below it).
  static long recoverSignaturePayload(const unsigned char* sig, unsigned long sigLen, const unsigned char* modulus,
                                      unsigned long modLen, const unsigned char* exponent, unsigned long expLen,
                                      unsigned char* out, unsigned long* outLen);
  // The same payload, read as a DigestInfo when it is one: the digest and its
  // CKM_*_RSA_PKCS; otherwise the whole payload and CKM_RSA_PKCS. 0x80100014 for a DigestInfo
  // of an unknown algorithm, 0x80100011 for a malformed one.
  static long SignatureEncryption(const unsigned char* sig, unsigned long sigLen, const unsigned char* modulus,
                                  unsigned long modLen, const unsigned char* exponent, unsigned long expLen,
                                  unsigned char* out, unsigned long* outLen, unsigned long* mechanism);

  // ---- Secure messaging and device authentication (SmartCard_ISO_sm.cpp, SmartCard_ISO_auth.cpp) ----
  // While smActive is set, Command sends every APDU through CommandSM.
  //
  // One plain command APDU (cases 1 to 4, short or extended) sent protected: data enciphered in
  // DO 87, Le in DO 97, the MAC in DO 8E; the protected command is extended when the plain one
  // was extended with an Le field or carries 201 data bytes or more. A case-2 extended command
  // (00 Le-hi Le-lo, no data) goes out extended with DO 97 holding its two Le bytes. The plain
  // answer lands in response with the card's own status word, as for Command. Results: 0;
  // SCARD_E_INVALID_PARAMETER for an APDU whose length does not match its Lc; the transport's
  // code when the exchange failed (secure messaging then ends); SCARD_F_UNKNOWN_ERROR when the
  // card refused the protected command or its answer failed a check. Every failure leaves no
  // response and status word.
  //
  // A card that refuses the protected command itself (69 87 or 69 88 outside secure messaging)
  // ran none of it: its session is gone, ended by another application's authentication or plain
  // command. When the card in the reader is still the one connected, the device authentication
  // runs again, the application last selected is selected again, and the command goes once more.
  long CommandSM(const unsigned char* apdu, unsigned long len, ApduSecrecy secrecy = ApduSecrecy::None);
  // How often CommandSM authenticated again: a PIN verified in an older session is forgotten.
  unsigned long sessionRenewals() const { return sessionRenewals_; }
  // The protected APDU without its Le field into out; lengthForm 0 or 1 short, else extended.
  // ssc advances once. 0 or SCARD_F_INTERNAL_ERROR.
  long EncryptSmData(unsigned char claByte, unsigned char ins, unsigned char p1, unsigned char p2,
                     unsigned short lengthForm, const unsigned char* data, unsigned long dataLen, bool encrypt,
                     const unsigned char* le, unsigned short leLen, std::vector<unsigned char>& out);
  // Checks and opens a protected answer (len without the transport status word): the MAC first
  // (ssc advances once), then DO 87 / 81 and DO 99, each at most once, ending at DO 8E. The
  // plain data (none when the answer has none) and the inner status word. 0 or
  // SCARD_F_INTERNAL_ERROR, with data empty and the status word 00 00.
  long DecryptSmData(const unsigned char* resp, unsigned long len, SecureBytes& data, unsigned char* sw1,
                     unsigned char* sw2);
  // SELECT MF sent through CommandSM whatever smActive says: tests that secure messaging works.
  long TestSelectMF(eFileInfo info);
  // Switches secure messaging off and wipes the session keys and the counter: logout (the card
  // is reset), card reset, a card taken away, a new authentication, the end of the object.
  void endSecureMessaging();

  // ISO/IEC 9797-1 MAC algorithm 3 over len bytes (a multiple of 8, at least 8) with a 16-byte
  // key buffer and the starting value iv (null: zeros); 8 bytes to mac. 0, or -1 for bad arguments.
  static int CalcCBCRetailMAC(const unsigned char* key, const unsigned char* data, int len, unsigned char* mac,
                              const unsigned char* iv);
  // ISO/IEC 9797-1 padding method 2 in place: 80, then zeros to the next multiple of 8 (a whole
  // block when *len is one already); buf holds *len + 8 bytes.
  static bool IsoPadding(unsigned char* buf, unsigned short* len);
  // Big-endian byte strings: counter + 1 over 8 bytes (wrapping); out = a - b (the last borrow
  // dropped); a > b; out = 2 * in with the carry out of the first byte returned.
  static void IncLongLong(unsigned char* counter);
  static void SubLong(const unsigned char* a, const unsigned char* b, unsigned char* out, unsigned long len);
  static bool IsGreaterThan(const unsigned char* a, const unsigned char* b, unsigned long len);
  static int DoubleLong(const unsigned char* in, unsigned char* out, unsigned long len);
  // Random bytes from the operating system's generator. 0, or SCARD_F_INTERNAL_ERROR.
  static long GetRandom(unsigned char* buf, unsigned long len);
  // Where device authentication draws SN.IFD, RND.IFD, K.IFD and PRND1 (in that order); empty
  // for GetRandom. Tests replay chosen values through it.
  using RandomSource = std::function<long(unsigned char* buf, unsigned long len)>;
  RandomSource randomSource;

  // Device authentication. GetSmInfo switches secure messaging off and reads SN.ICC (the last
  // 8 bytes of EF 2F02) and the card's public key (EF 4570); a failing SELECT MF is returned as
  // it is, anything else is SCARD_F_INTERNAL_ERROR.
  long GetSmInfo();
  // Records 1 (modulus) and 2 (exponent) of EF 4570 as length-prefixed arrays (the exponent's
  // 129 bytes long). 0 or SCARD_F_INTERNAL_ERROR.
  long GetIccAsymKey(std::vector<unsigned char>& modulus, std::vector<unsigned char>& exponent);
  // The terminal's chain: CA certificate under key 71, terminal certificate under key 72.
  long setIfdKey();
  long InternalAuthentication(const unsigned char* rndIfd, const unsigned char* snIfd);
  // EXTERNAL AUTHENTICATE with the bytes of a length-prefixed array.
  long ExternalAuthentication(const unsigned char* data, unsigned char keyRef);
  // The whole exchange after GetSmInfo. On success the session keys and ssc are set and
  // smKeysSet; smActive stays for the caller to set. 0 or SCARD_F_INTERNAL_ERROR, the keys then
  // untouched.
  long ConnectSmartcardSm();
  // x^d mod n, the private key completed from n, e and d (blinded); throws CryptoPP::Exception
  // for an inconsistent key.
  static CryptoPP::Integer rsaDecrypt(const CryptoPP::Integer& x, const CryptoPP::Integer& n,
                                      const CryptoPP::Integer& e, const CryptoPP::Integer& d);
  // Unscrambles the terminal key buffers in place (the stored constants are scrambled).
  static void DoMutate(unsigned char* buf, unsigned long len);

  // BER length helpers.
  static int Decode_Length(const unsigned char* buffer, unsigned long bufferLen, unsigned long* value);
  static int Encode_Length(unsigned long value, unsigned char** out, unsigned long* outLen);

  // The last response, read by callers after a command.
  unsigned char response[kResponseSize];
  unsigned long responseLength = 0;
  unsigned short sw = 0;

  // Secure messaging.
  std::array<unsigned char, 17> encKey{};
  std::array<unsigned char, 17> macKey{};
  std::array<unsigned char, 8> ssc{};
  bool smKeysSet = false;
  std::array<unsigned char, 8> snIcc{};
  std::vector<unsigned char> iccModulus;   // length-prefixed
  std::vector<unsigned char> iccExponent;  // length-prefixed
  bool smActive = false;

  unsigned char claVerify = 0x00;
  unsigned char cla = 0x00;
  int pinLength = 0;
  unsigned char pinPad = 0xFF;

 private:
  // A reset closes the logical channels: the one this card object works on is opened again.
  void afterReset();
  bool formPinField(const unsigned char* pin, unsigned long len, std::vector<unsigned char>& out) const;
  long pinCommandResult(long rc);
  long pinStatusAsFlags(unsigned char ref, unsigned long* flags);
  long select(unsigned char p1, const unsigned char* data, unsigned long len, eFileInfo info);
  long readBinaryAt(unsigned long offset, ApduSecrecy secrecy);
  bool fileEndsAt(unsigned long end, ApduSecrecy secrecy);
  long list(unsigned char p1);
  long querySpaceInternal(bool freeSpace, unsigned long* value);
  bool testOwnATR(bool (*test)(const unsigned char*, unsigned long));
  long createFile(const std::vector<unsigned char>& fcp);
  // One protected exchange; the card's status word when it refused the command unprotected.
  long exchangeProtected(const unsigned char* apdu, unsigned long len, ApduSecrecy secrecy,
                         unsigned short& refusal);
  // A new session with the same card, back in the application last selected; false when the card
  // changed or the authentication failed (secure messaging is then off).
  bool renewSecureMessaging();
  // The last SELECT of an application, the MF or a path (P1 and data), for renewSecureMessaging.
  void noteSelection(unsigned char p1, const unsigned char* data, unsigned long len);
  // A transport failure passes unchanged; else the table maps the stored status word, and a
  // failure clears the response unless its rule keeps the data.
  long mapStatus(long rc, const StatusTable& table);
  // Secure messaging: ssc + 1, then the retail MAC from the counter enciphered under K1.
  bool smMac(const unsigned char* input, std::size_t len, unsigned char* mac);
  long authenticate();
  // The key material the options name, else the built-in default.
  std::shared_ptr<const TerminalKeyMaterial> terminalKeys() const;

  Terminal_PCSC terminal_;
  std::vector<unsigned char> lastSelection_;  // P1, then the data; empty: nothing selected yet
  bool renewingSession_ = false;
  unsigned long sessionRenewals_ = 0;
};
