/*
 * Turns a card status word into a PC/SC result and a flag saying whether the response data stay,
 * by looking it up in one of several rule tables, one per kind of command. Rules are built by word
 * (exact match, data dropped) or keeping (exact match, data kept). statusTables pairs each array
 * with the result for words that no rule names. mapStatusWord walks a table in order, so an
 * earlier rule shadows a later one for the same word.
 */
#include "Smartcards/statusWords.h"

#include <iterator>

#include "Smartcards/pcscCodes.h"

namespace {

constexpr StatusRule word(unsigned short sw, long result) { return StatusRule{sw, 0xFFFF, result, false}; }
constexpr StatusRule keeping(unsigned short sw, long result) { return StatusRule{sw, 0xFFFF, result, true}; }

// 63Cx: a wrong PIN with x tries left; the caller may still read the answer.
constexpr StatusRule kWrongPin{0x63C0, 0xFFF0, SCARD_W_CARD_NOT_AUTHENTICATED, true};

// kWrongPin matches through its FFF0 mask: 63C2 & FFF0 = 63C0, so every 63Cx gives
// SCARD_W_CARD_NOT_AUTHENTICATED with the data kept.
constexpr StatusRule kVerifyRules[] = {
    kWrongPin,
    word(0x6400, SCARD_F_INTERNAL_ERROR),
    word(0x6581, SCARD_F_INTERNAL_ERROR),
    word(0x6982, SCARD_F_INTERNAL_ERROR),
    word(0x6984, SCARD_F_INTERNAL_ERROR),
    word(0x6985, SCARD_F_INTERNAL_ERROR),
    word(0x6986, SCARD_F_INTERNAL_ERROR),
    word(0x69F0, SCARD_F_INTERNAL_ERROR),
    word(0x6A80, SCARD_F_INTERNAL_ERROR),
    word(0x6A84, SCARD_F_INTERNAL_ERROR),
    word(0x6A86, SCARD_F_INTERNAL_ERROR),
    word(0x6A88, SCARD_F_INTERNAL_ERROR),
    word(0x6884, SCARD_E_UNSUPPORTED_FEATURE),
    word(0x6983, SCARD_E_NO_ACCESS),
};

constexpr StatusRule kInfoRules[] = {
    word(0x6884, SCARD_E_UNSUPPORTED_FEATURE),
    word(0x6581, SCARD_F_INTERNAL_ERROR),
    word(0x6A86, SCARD_F_INTERNAL_ERROR),
};

// Here 6985 and 6986 mean a missing file, where the verify rules treat them as internal errors.
constexpr StatusRule kSelectRules[] = {
    word(0x6581, SCARD_F_INTERNAL_ERROR),      word(0x6700, SCARD_F_INTERNAL_ERROR),
    word(0x6A80, SCARD_F_INTERNAL_ERROR),      word(0x6A86, SCARD_F_INTERNAL_ERROR),
    word(0x6A87, SCARD_F_INTERNAL_ERROR),      word(0x6A88, SCARD_F_INTERNAL_ERROR),
    word(0x6884, SCARD_E_UNSUPPORTED_FEATURE), word(0x6982, SCARD_E_NO_ACCESS),
    word(0x69F0, SCARD_E_NO_ACCESS),           word(0x6985, SCARD_E_FILE_NOT_FOUND),
    word(0x6986, SCARD_E_FILE_NOT_FOUND),      word(0x6A82, SCARD_E_FILE_NOT_FOUND),
};

// READ BINARY: the end of the file comes with the data read up to it.
constexpr StatusRule kReadBinaryRules[] = {
    keeping(0x6281, SCARD_E_DIR_NOT_FOUND),
    keeping(0x6282, SCARD_E_DIR_NOT_FOUND),
    word(0x6581, SCARD_F_INTERNAL_ERROR),
    word(0x6A86, SCARD_F_INTERNAL_ERROR),
    word(0x6A88, SCARD_F_INTERNAL_ERROR),
    word(0x6884, SCARD_E_UNSUPPORTED_FEATURE),
    word(0x6981, SCARD_E_UNSUPPORTED_FEATURE),
    word(0x6982, SCARD_E_NO_ACCESS),
    word(0x69F0, SCARD_E_NO_ACCESS),
    word(0x6986, SCARD_E_FILE_NOT_FOUND),
    word(0x6A82, SCARD_E_FILE_NOT_FOUND),
};

// READ RECORD: 6A83, no such record, is the end of the records.
constexpr StatusRule kReadRecordRules[] = {
    word(0x6A83, SCARD_E_DIR_NOT_FOUND), word(0x6581, SCARD_F_INTERNAL_ERROR),
    word(0x6A86, SCARD_F_INTERNAL_ERROR),      word(0x6A88, SCARD_F_INTERNAL_ERROR),
    word(0x6884, SCARD_E_UNSUPPORTED_FEATURE), word(0x6981, SCARD_E_UNSUPPORTED_FEATURE),
    word(0x6982, SCARD_E_NO_ACCESS),           word(0x69F0, SCARD_E_NO_ACCESS),
    word(0x6986, SCARD_E_FILE_NOT_FOUND),      word(0x6A82, SCARD_E_FILE_NOT_FOUND),
};

// Unlike READ BINARY, 6282 here gives SCARD_E_FILE_NOT_FOUND with the data dropped, and 6985 means
// the function is lacking.
constexpr StatusRule kSearchRecordRules[] = {
    word(0x6282, SCARD_E_FILE_NOT_FOUND),      word(0x6A83, SCARD_E_DIR_NOT_FOUND),
    word(0x6581, SCARD_F_INTERNAL_ERROR),      word(0x6A86, SCARD_F_INTERNAL_ERROR),
    word(0x6A88, SCARD_F_INTERNAL_ERROR),      word(0x6A80, SCARD_F_INTERNAL_ERROR),
    word(0x6A84, SCARD_F_INTERNAL_ERROR),      word(0x6884, SCARD_E_UNSUPPORTED_FEATURE),
    word(0x6981, SCARD_E_UNSUPPORTED_FEATURE), word(0x6985, SCARD_E_UNSUPPORTED_FEATURE),
    word(0x6982, SCARD_E_NO_ACCESS),           word(0x69F0, SCARD_E_NO_ACCESS),
    word(0x6986, SCARD_E_FILE_NOT_FOUND),      word(0x6A82, SCARD_E_FILE_NOT_FOUND),
};

// Only refusals with a finer code are listed; every other word but 90 00 (6700, for one) falls to
// kWrite's SCARD_F_INTERNAL_ERROR.
constexpr StatusRule kWriteRules[] = {
    word(0x6884, SCARD_E_UNSUPPORTED_FEATURE), word(0x6981, SCARD_E_UNSUPPORTED_FEATURE),
    word(0x6982, SCARD_E_NO_ACCESS),           word(0x69F0, SCARD_E_NO_ACCESS),
    word(0x6986, SCARD_E_FILE_NOT_FOUND),      word(0x6A82, SCARD_E_FILE_NOT_FOUND),
};

}  // namespace

StatusOutcome mapStatusWord(unsigned short sw, const StatusTable& table) {
  for (std::size_t i = 0; i < table.count; ++i) {
    const StatusRule& rule = table.rules[i];
    // The mask keeps only the compared bits, so FFFF needs the exact word and FFF0 ignores the
    // last hex digit.
    if ((sw & rule.mask) == rule.sw) return StatusOutcome{rule.result, rule.keepsData};
  }
  // Unlisted words never keep data; with no rules, as from succeedsOn9000Only, every word but 90
  // 00 gives the table's refusal.
  return StatusOutcome{sw == 0x9000 ? SCARD_S_SUCCESS : table.unlisted, false};
}

namespace statusTables {
// Any word the verify rules omit counts as success, so 6700 on VERIFY gives 0; kPinCommand below
// is the strict variant.
const StatusTable kVerify{kVerifyRules, std::size(kVerifyRules), SCARD_S_SUCCESS};
// A PIN command succeeds on 90 00 only: a status the card's table does not know (6700, say)
// is a failure too, never a login.
const StatusTable kPinCommand{kVerifyRules, std::size(kVerifyRules), SCARD_F_INTERNAL_ERROR};
// As with kVerify, unlisted words here map to success; only kPinCommand and kWrite refuse them.
const StatusTable kInfo{kInfoRules, std::size(kInfoRules), SCARD_S_SUCCESS};
const StatusTable kSelect{kSelectRules, std::size(kSelectRules), SCARD_S_SUCCESS};
const StatusTable kReadBinary{kReadBinaryRules, std::size(kReadBinaryRules), SCARD_S_SUCCESS};
const StatusTable kReadRecord{kReadRecordRules, std::size(kReadRecordRules), SCARD_S_SUCCESS};
const StatusTable kSearchRecord{kSearchRecordRules, std::size(kSearchRecordRules), SCARD_S_SUCCESS};
const StatusTable kWrite{kWriteRules, std::size(kWriteRules), SCARD_F_INTERNAL_ERROR};
}  // namespace statusTables
