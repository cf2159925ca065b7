// What differs between the Morvel and the Dova flavour of the module.
#pragma once

namespace flavour {
#ifdef VELA_FLAVOUR_DOVA
constexpr bool kIsDova = true;
constexpr char kLibraryDescription[] = "VELA 3.0 PKCS#11 Dova 1.8.0.0   ";
constexpr char kLibraryName[] = "VELA 3.0 PKCS#11 Dova 1.8.0.0";
constexpr char kLibraryFileName[] = "p11vela3dova.dll";
#else
constexpr bool kIsDova = false;
constexpr char kLibraryDescription[] = "VELA 3.0 PKCS#11 Morvel 1.8.0.0 ";
constexpr char kLibraryName[] = "VELA 3.0 PKCS#11 Morvel 1.8.0.0";
constexpr char kLibraryFileName[] = "p11vela3morvel.dll";
#endif
constexpr char kManufacturerID[] = "Brannicke Card Works Limited";
static_assert(sizeof(kLibraryDescription) - 1 == 32, "library description is 32 characters");
}  // namespace flavour
