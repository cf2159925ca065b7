// Reader entry points kept for old host software; they do nothing.
#define READER_STUB extern "C" __attribute__((visibility("default"))) long

namespace {
constexpr long kNotSupported = 0x80000002L;
}

READER_STUB CardPresent() { return kNotSupported; }
READER_STUB CardStatusV1() { return kNotSupported; }
READER_STUB CardInit() { return kNotSupported; }
READER_STUB CardReset() { return kNotSupported; }
READER_STUB CardTransmit(char*, int, char*, int*) { return kNotSupported; }
