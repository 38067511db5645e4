// MD5 of a text with OpenSSL directly: what the block-digest tests expect, worked out apart from
// the code under test.
#pragma once

#include <string>

#include <openssl/evp.h>

namespace test_support {

inline std::string md5(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace test_support
