// Trace log: one entry per call, appended to the file named by the Log setting.
// The Dova flavour has no log: every LOG_* macro compiles to nothing.
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>

// The file the log appends to; an empty path switches logging off. Whoever reads the
// configuration hands the path down; the log reads no setting itself.
void setLogPath(const std::string& path);

void logprintf(bool entering, int level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void logBytesprintf(int level, const char* file, int line, const char* format,
                    const unsigned char* bytes, int length);

// How logTemplate treats CKA_VALUE. FromTemplate: shown only when the template's own CKA_CLASS
// or CKA_PRIVATE makes the object public (a certificate or public key, or CKA_PRIVATE false).
// Public: the object is known to be public; shown unless the template makes it private or a key's.
// Secret: never shown.
enum class TemplateValue { FromTemplate, Secret, Public };

// One line per attribute; values of sensitive attributes appear as length only.
void logTemplate(int level, const char* file, int line, const CK_ATTRIBUTE* pTemplate,
                 unsigned long count, TemplateValue valueKind = TemplateValue::FromTemplate);

// The one path for secrets (PINs, plaintext, key material): the format's %s is
// filled with "[<what>, N bytes]" and never with the bytes themselves.
void logSecretBytes(int level, const char* file, int line, const char* format, const char* what,
                    unsigned long length);

// True for attribute types whose value is secret whatever the object (private-key parts, PINs).
bool isSensitiveAttributeType(CK_ATTRIBUTE_TYPE type);

#ifdef VELA_WITH_LOG
#define LOG_ENTER(name) logprintf(true, 2, __FILE__, __LINE__, "Entering %s()", name)
#define LOG(...) logprintf(false, 2, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_ERROR(...) logprintf(false, 1, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_BYTES(format, bytes, length) \
  logBytesprintf(2, __FILE__, __LINE__, format, (const unsigned char*)(bytes), (int)(length))
#define LOG_SECRET(format, what, length) \
  logSecretBytes(2, __FILE__, __LINE__, format, what, (unsigned long)(length))
#define LOG_TEMPLATE(tmpl, count, ...) logTemplate(2, __FILE__, __LINE__, tmpl, count, ##__VA_ARGS__)
#else
#define LOG_ENTER(name) ((void)0)
#define LOG(...) ((void)0)
#define LOG_ERROR(...) ((void)0)
#define LOG_BYTES(format, bytes, length) ((void)0)
#define LOG_SECRET(format, what, length) ((void)0)
#define LOG_TEMPLATE(tmpl, count, ...) ((void)0)
#endif
