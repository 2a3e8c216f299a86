// Test support for the end-to-end tests of quarnel-mcp: stores a payment key for a
// profile in the keyring with the library's own import, so that the item is exactly
// the one a user's `quarnel signer import` makes. The key is read from standard input;
// the signer status is printed as JSON. It runs only inside a throwaway keyring
// (scripts/with-test-keyring), never against the user's.
//   mcp_test_key_import PROFILE < key
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include "quarnel/json/writer.h"
#include "quarnel/sdk/signer.h"
#include "quarnel/sdk/types.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: mcp_test_key_import PROFILE < key\n";
    return 2;
  }
  if (std::getenv("QUARNEL_THROWAWAY_KEYRING") == nullptr) {
    std::cerr << "refusing to write a key outside scripts/with-test-keyring\n";
    return 2;
  }
  const std::string key(std::istreambuf_iterator<char>(std::cin), {});
  const auto status = quarnel::KeyringSignerStore().Import(argv[1], key);
  if (!status) {
    std::cerr << status.error().text() << "\n";
    return 1;
  }
  quarnel::JsonWriter writer(quarnel::JsonLayout::Compact);
  quarnel::writeJson(writer, *status);
  const auto text = writer.finish();
  if (!text) {
    std::cerr << text.error().text() << "\n";
    return 1;
  }
  std::cout << *text << "\n";
  return 0;
}
