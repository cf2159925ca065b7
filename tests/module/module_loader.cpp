/*
 * Opens a PKCS#11 module with dlopen, takes its function list from C_GetFunctionList, and keeps a
 * message when either step fails.
 */
#include "module/module_loader.h"

#include <dlfcn.h>

LoadedModule::LoadedModule(const std::string& path) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    error_ = dlerror();
    return;
  }
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
  if (getList == nullptr || getList(&functions_) != CKR_OK) {
    error_ = "C_GetFunctionList failed";
    // Reset so ok() reports false even if the failing call had already written a pointer.
    functions_ = nullptr;
  }
}

LoadedModule::~LoadedModule() {
  if (handle_ != nullptr) dlclose(handle_);
}

void* LoadedModule::symbol(const char* name) const { return handle_ != nullptr ? dlsym(handle_, name) : nullptr; }
