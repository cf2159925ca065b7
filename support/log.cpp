#include "support/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "support/regularFile.h"
#include "support/secureMemory.h"

namespace {
// Constant-initialised; the longest path the configuration keeps is 255 characters.
std::mutex logPathMutex;
char logPath[256];
}  // namespace

void setLogPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(logPathMutex);
  std::size_t n = path.size() < sizeof logPath ? path.size() : 0;  // a path that does not fit is no path
  std::memcpy(logPath, path.data(), n);
  logPath[n] = '\0';
}

#ifdef VELA_WITH_LOG
namespace {

constexpr std::size_t kMaxSourceName = 79;

std::string currentLogPath() {
  std::lock_guard<std::mutex> lock(logPathMutex);
  return std::string(logPath);
}

// The text after the last backslash (one in the first position does not count), at most 79 characters.
std::string sourceName(const char* file) {
  const char* name = file;
  const char* slash = std::strrchr(file, '\\');
  if (slash != nullptr && slash != file) name = slash + 1;
  return std::string(name, strnlen(name, kMaxSourceName));
}

std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (needed <= 0) return std::string();
  std::string text(static_cast<std::size_t>(needed) + 1, '\0');
  std::vsnprintf(&text[0], text.size(), format, args);
  text.resize(static_cast<std::size_t>(needed));
  return text;
}

void appendToLog(const std::string& path, const std::string& entry) {
  // Append only, never through a link, never handed to a child process, readable by the owner
  // only, and only to a regular file: a FIFO in its place would hold up every call.
  int fd = openRegularFile(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const char* data = entry.data();
  std::size_t left = entry.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written <= 0) break;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  ::close(fd);
}

// What the template itself says of the object whose CKA_VALUE it carries.
struct TemplateMarks {
  bool secretClass = false;   // a private or secret key
  bool publicClass = false;   // a certificate or public key, public unless said otherwise
  bool privateTrue = false;   // CKA_PRIVATE = true
  bool privateFalse = false;  // CKA_PRIVATE = false
};

TemplateMarks readMarks(const CK_ATTRIBUTE* pTemplate, unsigned long count) {
  TemplateMarks marks;
  for (unsigned long i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = pTemplate[i];
    if (a.pValue == nullptr) continue;
    if (a.type == CKA_CLASS && a.ulValueLen == sizeof(CK_OBJECT_CLASS)) {
      CK_OBJECT_CLASS cls;
      std::memcpy(&cls, a.pValue, sizeof cls);
      marks.secretClass |= cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY;
      marks.publicClass |= cls == CKO_CERTIFICATE || cls == CKO_PUBLIC_KEY;
    }
    if (a.type == CKA_PRIVATE && a.ulValueLen == sizeof(CK_BBOOL)) {
      const bool value = *static_cast<const CK_BBOOL*>(a.pValue) == CK_TRUE;
      marks.privateTrue |= value;
      marks.privateFalse |= !value;
    }
  }
  return marks;
}

// Fails closed: a value is shown only when its object is public for certain. From the template
// alone that is a certificate or public key, or any object the template declares public; a data
// object without CKA_PRIVATE is private, and a search template may name no class at all.
bool valueIsSecret(const CK_ATTRIBUTE* pTemplate, unsigned long count, TemplateValue kind) {
  if (kind == TemplateValue::Secret) return true;
  const TemplateMarks marks = readMarks(pTemplate, count);
  if (marks.secretClass || marks.privateTrue) return true;
  if (kind == TemplateValue::Public) return false;
  return !(marks.privateFalse || marks.publicClass);
}

}  // namespace
#endif

bool isSensitiveAttributeType(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
      return true;
    default:
      return false;
  }
}

void logprintf(bool entering, int level, const char* file, int line, const char* format, ...) {
#ifdef VELA_WITH_LOG
  if (file == nullptr || format == nullptr) return;
  try {
    std::string source = sourceName(file);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::string path = currentLogPath();
    if (path.empty()) return;
    char head[128];
    std::snprintf(head, sizeof head, "%s%02d:%02d:%02d %s:%04d ", "\r\n", local.tm_hour, local.tm_min, local.tm_sec,
                  source.c_str(), line);
    va_list args;
    va_start(args, format);
    std::string entry = head + vformat(format, args);
    va_end(args);
    appendToLog(path, entry);
  } catch (...) {
    // Logging never fails a call.
  }
#else
  (void)entering, (void)level, (void)file, (void)line, (void)format;
#endif
}

void logBytesprintf(int level, const char* file, int line, const char* format, const unsigned char* bytes, int length) {
#ifdef VELA_WITH_LOG
  if (bytes == nullptr || length <= 0) {
    logprintf(false, level, file, line, format, "NULL");
    return;
  }
  try {
    std::string text = hexString(bytes, static_cast<std::size_t>(length));
    logprintf(false, level, file, line, format, text.c_str());
  } catch (...) {
  }
#else
  (void)level, (void)file, (void)line, (void)format, (void)bytes, (void)length;
#endif
}

void logSecretBytes(int level, const char* file, int line, const char* format, const char* what, unsigned long length) {
#ifdef VELA_WITH_LOG
  char text[96];
  std::snprintf(text, sizeof text, "[%s, %lu bytes]", what != nullptr ? what : "secret", length);
  logprintf(false, level, file, line, format, text);
#else
  (void)level, (void)file, (void)line, (void)format, (void)what, (void)length;
#endif
}

void logTemplate(int level, const char* file, int line, const CK_ATTRIBUTE* pTemplate, unsigned long count,
                 TemplateValue valueKind) {
#ifdef VELA_WITH_LOG
  if (pTemplate == nullptr || count == 0) return;
  try {
    const bool valueSecret = valueIsSecret(pTemplate, count, valueKind);
    for (unsigned long i = 0; i < count; ++i) {
      const CK_ATTRIBUTE& a = pTemplate[i];
      char text[255] = {0};
      int head = std::snprintf(text, sizeof text, "Template %.2d, Typ 0x%4.4X (%.3d byte): ", static_cast<int>(i),
                               static_cast<unsigned>(a.type & 0xFFFFFFFFu), static_cast<int>(a.ulValueLen));
      std::string textLine(text, static_cast<std::size_t>(head));
      if (a.pValue == nullptr) {
        textLine += "NULL";
      } else if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        // The caller's buffer was too small; its real length is unknown, so nothing is read.
        textLine += "UNAVAILABLE";
      } else if (isSensitiveAttributeType(a.type) || (a.type == CKA_VALUE && valueSecret)) {
        textLine += "[redacted]";
      } else {
        unsigned long room = head < 128 ? static_cast<unsigned long>(128 - head) / 2 : 0;
        unsigned long n = a.ulValueLen < room ? a.ulValueLen : room;
        const unsigned char* bytes = static_cast<const unsigned char*>(a.pValue);
        for (unsigned long k = 0; k < n; ++k) {
          char hex[4];
          std::snprintf(hex, sizeof hex, "%.2X ", bytes[k]);
          textLine += hex;
        }
      }
      logprintf(false, level, file, line, "%s", textLine.c_str());
    }
  } catch (...) {
  }
#else
  (void)level, (void)file, (void)line, (void)pTemplate, (void)count, (void)valueKind;
#endif
}
