// Certificates made with the openssl tool at test time, and what OpenSSL's own
// library reads from them. libcrypto is loaded with dlopen so that only the tests,
// never the module, use it.
#pragma once

#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace fixtures {

using Bytes = std::vector<unsigned char>;

// Output is discarded, and any nonzero status throws with the command text, so a failing openssl
// step stops fixture creation with its command line.
inline void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("command failed: " + command);
}

// Reads the whole file as bytes; a missing file gives an empty vector.
inline Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Certificate {
  std::string name;
  Bytes der;
};

// A long subject: enough attributes that the name needs a two-byte length field.
inline std::string longSubject() {
  std::string s;
  // openssl req ignores a leading number and dot in a field name, so "0.OU" to "11.OU" become 12
  // separate OU attributes in one config section.
  for (int i = 0; i < 12; ++i) s += std::to_string(i) + ".OU = Organisational unit number " + std::to_string(i) + "\n";
  return s + "CN = Long subject";
}

// Every fixture, made once per test run in a private temporary directory.
inline const std::vector<Certificate>& all() {
  // The lambda runs once, on the first call, and later calls reuse the vector; a throw from run
  // leaves it unset, so the next call tries again.
  static const std::vector<Certificate> certificates = [] {
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/vela-x509-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    // Each config holds the subject plus two extension sections, ski and noski, which a plan picks
    // with -extensions.
    auto cnf = [&](const std::string& name, const std::string& dn) {
      std::ofstream(dir + "/" + name) << "[req]\ndistinguished_name=dn\nprompt=no\n[dn]\n" << dn
                                      << "\n[ski]\nsubjectKeyIdentifier=hash\nbasicConstraints=CA:FALSE\n"
                                         "[noski]\nbasicConstraints=CA:FALSE\nsubjectKeyIdentifier=none\n"
                                         "authorityKeyIdentifier=none\n";
    };
    cnf("short.cnf", "C = DE\nO = Vela Test\nCN = Token fixture");
    cnf("long.cnf", longSubject());
    // Each command first changes into the directory, so relative file names are read and written
    // there.
    const std::string ossl = "cd " + dir + " && openssl ";
    // Three keys are made once and shared by several plans.
    run(ossl + "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem");
    run(ossl + "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out p256.pem");
    run(ossl + "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:brainpoolP256r1 -out bp256.pem");
    struct CertPlan {
      const char* name;
      const char* key;
      const char* cnf;
      const char* ext;
      int days;
    };
    // 20000 days puts notAfter past 2049, where X.509 encodes the time as GeneralizedTime and not
    // UTCTime.
    const CertPlan plans[] = {
        {"rsa2048-ski", "rsa.pem", "short.cnf", "ski", 30},
        {"rsa2048-noski", "rsa.pem", "short.cnf", "noski", 30},
        {"p256-ski", "p256.pem", "short.cnf", "ski", 30},
        {"p256-noski", "p256.pem", "short.cnf", "noski", 30},
        {"brainpool256-ski", "bp256.pem", "short.cnf", "ski", 30},
        {"rsa2048-generalizedtime", "rsa.pem", "short.cnf", "ski", 20000},
        {"rsa2048-longsubject", "rsa.pem", "long.cnf", "ski", 30},
    };
    std::vector<Certificate> out;
    for (const CertPlan& s : plans) {
      run(ossl + "req -x509 -key " + s.key + " -config " + s.cnf + " -extensions " + s.ext + " -days " +
          std::to_string(s.days) + " -outform DER -out " + s.name + ".der");
      out.push_back({s.name, readFile(dir + "/" + s.name + ".der")});
    }
    // Version 1: no extensions at all (and, far in the future, GeneralizedTime).
    run(ossl + "req -new -key p256.pem -config short.cnf -out v1.csr");
    run(ossl + "x509 -req -in v1.csr -key p256.pem -days 20000 -outform DER -out v1.der");
    out.push_back({"p256-version1", readFile(dir + "/v1.der")});
    // All DER files are already in memory, so the directory can go.
    run("rm -rf " + dir);
    return out;
  }();
  return certificates;
}

// The parts of libcrypto the tests compare with.
class OpenSsl {
 public:
  // Built on first use; if libcrypto or any symbol is missing, the constructor throws out of this
  // first call.
  static const OpenSsl& get() {
    static const OpenSsl instance;
    return instance;
  }

  // The ASN.1 parts hold OpenSSL's DER encoding of each field; ski, modulus, exponent and ecPoint
  // hold raw contents without a DER header.
  struct Fields {
    long version = 0;  // 0 for v1
    Bytes serial, sigAlgOid, issuer, subject, notBefore, notAfter, publicKeyInfo, extensions, ski;
    Bytes modulus, exponent, ecPoint;
  };

  Fields read(const Bytes& der) const {
    Fields f;
    const unsigned char* p = der.data();
    // d2i advances p, which is why a copy of the data pointer is passed.
    X509* x = d2i_X509_(nullptr, &p, static_cast<long>(der.size()));
    if (x == nullptr) throw std::runtime_error("OpenSSL cannot read the fixture");
    f.version = X509_get_version_(x);
    f.serial = encode(X509_get_serialNumber_(x), i2d_ASN1_INTEGER_);
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0_(&oid, nullptr, nullptr, X509_get0_tbs_sigalg_(x));
    f.sigAlgOid = encode(oid, i2d_ASN1_OBJECT_);
    f.issuer = encode(X509_get_issuer_name_(x), i2d_X509_NAME_);
    f.subject = encode(X509_get_subject_name_(x), i2d_X509_NAME_);
    f.notBefore = encode(X509_get0_notBefore_(x), i2d_ASN1_TIME_);
    f.notAfter = encode(X509_get0_notAfter_(x), i2d_ASN1_TIME_);
    f.publicKeyInfo = encode(X509_get_X509_PUBKEY_(x), i2d_X509_PUBKEY_);
    // Left empty when the certificate has no extensions, as in the version 1 fixture.
    if (const auto* exts = X509_get0_extensions_(x)) f.extensions = encode(exts, i2d_X509_EXTENSIONS_);
    if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id_(x)) {
      const unsigned char* d = ASN1_STRING_get0_data_(ski);
      f.ski.assign(d, d + ASN1_STRING_length_(ski));
    }
    // A get0 pointer owned by x, so it is freed with x and not on its own.
    EVP_PKEY* key = X509_get0_pubkey_(x);
    f.modulus = bignum(key, OSSL_PKEY_PARAM_RSA_N);
    f.exponent = bignum(key, OSSL_PKEY_PARAM_RSA_E);
    size_t len = 0;
    // A length query with no buffer. The point is taken only when there is no RSA modulus, so an
    // RSA key gets no ecPoint.
    if (EVP_PKEY_get_octet_string_param_(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len) == 1 && len > 0 &&
        f.modulus.empty()) {
      f.ecPoint.resize(len);
      EVP_PKEY_get_octet_string_param_(key, OSSL_PKEY_PARAM_PUB_KEY, f.ecPoint.data(), len, &len);
    }
    X509_free_(x);
    return f;
  }

 private:
  // The cast targets the pointer type declared from the OpenSSL prototype, so calls through it are
  // checked against the headers.
  template <typename F>
  void bind(F& fn, const char* name) {
    fn = reinterpret_cast<F>(dlsym(lib_, name));
    if (fn == nullptr) throw std::runtime_error(std::string("libcrypto lacks ") + name);
  }
// Declares a null member pointer such as d2i_X509_, typed like the library function of the same
// name.
#define VELA_BIND(name) decltype(&::name) name##_ = nullptr
  VELA_BIND(d2i_X509);
  VELA_BIND(X509_free);
  VELA_BIND(X509_get_version);
  VELA_BIND(X509_get_serialNumber);
  VELA_BIND(i2d_ASN1_INTEGER);
  VELA_BIND(X509_get0_tbs_sigalg);
  VELA_BIND(X509_ALGOR_get0);
  VELA_BIND(i2d_ASN1_OBJECT);
  VELA_BIND(X509_get_issuer_name);
  VELA_BIND(X509_get_subject_name);
  VELA_BIND(i2d_X509_NAME);
  VELA_BIND(X509_get0_notBefore);
  VELA_BIND(X509_get0_notAfter);
  VELA_BIND(i2d_ASN1_TIME);
  VELA_BIND(X509_get_X509_PUBKEY);
  VELA_BIND(i2d_X509_PUBKEY);
  VELA_BIND(X509_get0_extensions);
  VELA_BIND(i2d_X509_EXTENSIONS);
  VELA_BIND(X509_get0_subject_key_id);
  VELA_BIND(ASN1_STRING_get0_data);
  VELA_BIND(ASN1_STRING_length);
  VELA_BIND(X509_get0_pubkey);
  VELA_BIND(EVP_PKEY_get_bn_param);
  VELA_BIND(EVP_PKEY_get_octet_string_param);
  VELA_BIND(BN_bn2bin);
  VELA_BIND(BN_num_bits);
  VELA_BIND(BN_free);
  VELA_BIND(CRYPTO_free);
#undef VELA_BIND

  OpenSsl() {
    // RTLD_NOW resolves every symbol at load, and RTLD_LOCAL keeps libcrypto's symbols from
    // satisfying other libraries loaded later.
    lib_ = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (lib_ == nullptr) throw std::runtime_error("cannot load libcrypto.so.3");
    bind(d2i_X509_, "d2i_X509");
    bind(X509_free_, "X509_free");
    bind(X509_get_version_, "X509_get_version");
    bind(X509_get_serialNumber_, "X509_get_serialNumber");
    bind(i2d_ASN1_INTEGER_, "i2d_ASN1_INTEGER");
    bind(X509_get0_tbs_sigalg_, "X509_get0_tbs_sigalg");
    bind(X509_ALGOR_get0_, "X509_ALGOR_get0");
    bind(i2d_ASN1_OBJECT_, "i2d_ASN1_OBJECT");
    bind(X509_get_issuer_name_, "X509_get_issuer_name");
    bind(X509_get_subject_name_, "X509_get_subject_name");
    bind(i2d_X509_NAME_, "i2d_X509_NAME");
    bind(X509_get0_notBefore_, "X509_get0_notBefore");
    bind(X509_get0_notAfter_, "X509_get0_notAfter");
    bind(i2d_ASN1_TIME_, "i2d_ASN1_TIME");
    bind(X509_get_X509_PUBKEY_, "X509_get_X509_PUBKEY");
    bind(i2d_X509_PUBKEY_, "i2d_X509_PUBKEY");
    bind(X509_get0_extensions_, "X509_get0_extensions");
    bind(i2d_X509_EXTENSIONS_, "i2d_X509_EXTENSIONS");
    bind(X509_get0_subject_key_id_, "X509_get0_subject_key_id");
    bind(ASN1_STRING_get0_data_, "ASN1_STRING_get0_data");
    bind(ASN1_STRING_length_, "ASN1_STRING_length");
    bind(X509_get0_pubkey_, "X509_get0_pubkey");
    bind(EVP_PKEY_get_bn_param_, "EVP_PKEY_get_bn_param");
    bind(EVP_PKEY_get_octet_string_param_, "EVP_PKEY_get_octet_string_param");
    bind(BN_bn2bin_, "BN_bn2bin");
    bind(BN_num_bits_, "BN_num_bits");
    bind(BN_free_, "BN_free");
    bind(CRYPTO_free_, "CRYPTO_free");
  }

  // With a null output pointer, an i2d call allocates the buffer itself; it is copied out and
  // freed with CRYPTO_free. A length of zero or less gives an empty vector. The const_cast serves
  // i2d functions that take a non-const object.
  template <typename T, typename Encoder>
  Bytes encode(T* object, Encoder i2d) const {
    unsigned char* out = nullptr;
    const int len = i2d(const_cast<std::remove_const_t<T>*>(object), &out);
    if (len <= 0) return {};
    Bytes bytes(out, out + len);
    CRYPTO_free_(out, __FILE__, __LINE__);
    return bytes;
  }

  // The bignum is written big-endian in (bits + 7) / 8 bytes: 2048 bits give 256 bytes, and 65537
  // (17 bits) gives 3. A key without the parameter, as an EC key for the RSA names, gives an empty
  // vector.
  Bytes bignum(EVP_PKEY* key, const char* name) const {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param_(key, name, &bn) != 1) return {};
    Bytes out((BN_num_bits_(bn) + 7) / 8);
    BN_bn2bin_(bn, out.data());
    BN_free_(bn);
    return out;
  }

  void* lib_ = nullptr;
};

}  // namespace fixtures
