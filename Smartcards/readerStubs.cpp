// Reader entry points kept for old host software; they do nothing.
#include "Smartcards/pcscCodes.h"

#define READER_STUB extern "C" __attribute__((visibility("default"))) long

READER_STUB CardPresent() { return kReaderFunctionNotSupported; }
READER_STUB CardStatusV1() { return kReaderFunctionNotSupported; }
READER_STUB CardInit() { return kReaderFunctionNotSupported; }
READER_STUB CardReset() { return kReaderFunctionNotSupported; }
READER_STUB CardTransmit(char*, int, char*, int*) { return kReaderFunctionNotSupported; }
