// DES as the card computes it: triple DES in CBC and ECB mode, ISO/IEC 9797-1 padding
// method 2 and the retail MAC (MAC algorithm 3) of secure messaging.
#pragma once

#include <optional>

#include "simcard/core/bytes.h"

namespace simcard {

// `key` of 8 bytes (single DES), 16 (K1 K2 K1) or 24; `in` a multiple of 8 bytes; `iv` empty
// for zeros or 8 bytes. Nothing for any other size.
std::optional<Bytes> desCbc(const Bytes& key, const Bytes& in, bool encrypt, const Bytes& iv = {});

// 80 and zero bytes up to the next multiple of 8; a whole block when already aligned.
Bytes isoPad(Bytes data);
// Strips that padding; false when the text does not end in it.
bool isoUnpad(Bytes& data);

// MAC algorithm 3 of ISO/IEC 9797-1 with a 16-byte key over padded data (a multiple of 8):
// single DES CBC under K1 from `iv`, the last block with K1 K2 K1.
std::optional<Bytes> retailMac(const Bytes& key, const Bytes& paddedData, const Bytes& iv);

}  // namespace simcard
