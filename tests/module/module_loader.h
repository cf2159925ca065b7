// Loads a built module with dlopen, as an application does.
#pragma once

#include <string>

#include <p11-kit/pkcs11.h>

// Owns one dlopen handle for its whole life, so copying is deleted: two copies would each dlclose
// the same handle.
class LoadedModule {
 public:
  explicit LoadedModule(const std::string& path);
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  // False when dlopen, the symbol lookup or C_GetFunctionList failed; error() then holds the
  // reason.
  bool ok() const { return functions_ != nullptr; }
  const std::string& error() const { return error_; }
  CK_FUNCTION_LIST* operator->() const { return functions_; }
  CK_FUNCTION_LIST* functions() const { return functions_; }
  void* symbol(const char* name) const;

 private:
  void* handle_ = nullptr;
  CK_FUNCTION_LIST* functions_ = nullptr;
  std::string error_;
};
