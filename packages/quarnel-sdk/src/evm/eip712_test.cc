/*
 * Tests the typed-data encoder from published results down to single words. The Mail example
 * checks the type text, both struct hashes, the digest and a signature. The tests of single values
 * wrap one value in a struct "T" through hashOneField and compare with expectedOneField, which
 * puts the preimage together by hand. The remaining tests cover refused values, the path named in
 * error texts, and how the digest reacts to changes.
 */
#include "quarnel/sdk/eip712.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "quarnel/sdk/evm.h"
#include "quarnel/sdk/signer.h"

namespace quarnel {
namespace {

namespace json = boost::json;

// The order of these fields is part of the type text, so moving one would change the domain
// separator.
const std::vector<TypedField> kDomainFields = {{"name", "string"},
                                               {"version", "string"},
                                               {"chainId", "uint256"},
                                               {"verifyingContract", "address"}};

// The "Mail" example of the EIP-712 document.
TypedData mailExample() {
  TypedData data;
  data.types["EIP712Domain"] = kDomainFields;
  data.types["Person"] = {{"name", "string"}, {"wallet", "address"}};
  data.types["Mail"] = {{"from", "Person"}, {"to", "Person"}, {"contents", "string"}};
  data.primaryType = "Mail";
  data.domain = json::parse(R"({"name": "Ether Mail", "version": "1", "chainId": 1,
      "verifyingContract": "0xCcCCccccCCCCcCCCCCCcCcCccCcCCCcCcccccccC"})").as_object();
  data.message = json::parse(R"({
      "from": {"name": "Cow", "wallet": "0xCD2a3d9F938E13CD947Ec05AbC7FE734Df8DD826"},
      "to": {"name": "Bob", "wallet": "0xbBbBBBBbbBBBbbbBbbBbbbbBBbBbbbbBbBbbBBbB"},
      "contents": "Hello, Bob!"})").as_object();
  return data;
}

TEST(Eip712, MailExampleOfTheStandard) {
  const TypedData data = mailExample();
  // The checks follow the stages of the computation, so the first one to fail shows where a wrong
  // digest began.
  EXPECT_EQ(encodeType(data, "Mail").value(),
            "Mail(Person from,Person to,string contents)Person(string name,address wallet)");
  EXPECT_EQ(toHex(domainSeparator(data).value()),
            "0xf2cee375fa42b42143804025fc449deafd50cc031ca257e0b194a650a912090f");
  EXPECT_EQ(toHex(hashStruct(data, "Mail", data.message).value()),
            "0xc52c0ee5d84264471806290a3f2c4cecfc5490626bf912d01f240d7a274b371e");
  EXPECT_EQ(toHex(typedDataDigest(data).value()),
            "0xbe609aee343fb3c4b28e1df9e632fca64fcfaede20f02e86244efddf30957bd2");

  // The private key of the example is the hash of the text "cow"; its address must be the "wallet"
  // of the sender Cow in the message.
  const Hash32 cow = keccak256("cow");
  auto signer = PaymentSigner::fromKeyText(toHex(cow));
  ASSERT_TRUE(signer);
  EXPECT_EQ((*signer)->addressText(), "0xCD2a3d9F938E13CD947Ec05AbC7FE734Df8DD826");
  auto signature = (*signer)->signTypedData(data);
  ASSERT_TRUE(signature);
  const std::string hex = toHex(*signature);
  // After "0x" the text holds r in 64 digits and s in the next 64, which is why s starts at 66.
  // The last of the 65 bytes is v, 28 here.
  EXPECT_EQ(hex.substr(2, 64), "4355c47d63924e8a72e509b65029052eb6c299d53a04e167c5775fd466751c9d");
  EXPECT_EQ(hex.substr(66, 64), "07299936d304c153f6443dfa05f40ff007d72911b6f72307f996231605b91562");
  EXPECT_EQ((*signature)[64], 28);
}

TEST(Eip712, EncodeTypeListsReferencedStructsByNameAfterThePrimaryType) {
  TypedData data;
  // The fields name Witness before TokenPermissions, so the expected order can come only from
  // sorting the names. Extra is reached only through Witness and yet is listed first.
  data.types["Permit"] = {{"witness", "Witness"}, {"permitted", "TokenPermissions[]"}};
  data.types["Witness"] = {{"to", "address"}, {"extra", "Extra"}};
  data.types["TokenPermissions"] = {{"token", "address"}, {"amount", "uint256"}};
  data.types["Extra"] = {{"note", "string"}, {"self", "Extra"}};  // recursion is allowed
  data.types["Unused"] = {{"x", "bool"}};
  EXPECT_EQ(encodeType(data, "Permit").value(),
            "Permit(Witness witness,TokenPermissions[] permitted)"
            "Extra(string note,Extra self)"
            "TokenPermissions(address token,uint256 amount)"
            "Witness(address to,Extra extra)");
  // Starting from Witness leaves out Permit and TokenPermissions, which its fields do not reach,
  // just as Unused is missing from the text above.
  EXPECT_EQ(encodeType(data, "Witness").value(),
            "Witness(address to,Extra extra)Extra(string note,Extra self)");
  EXPECT_FALSE(encodeType(data, "Missing"));
}

Hash32 word(std::string_view hexDigits) {
  Hash32 out{};
  // EXPECT_TRUE is used because the ASSERT macros need a function that returns void.
  EXPECT_TRUE(decodeHex(hexDigits, out));
  return out;
}

// hashStruct of a struct "T" with the one field "v": keccak256(typeHash || word).
Hash32 expectedOneField(std::string_view type, const Hash32& encoded) {
  // Built without encodeType or hashStruct, so an error in the encoder is not repeated in the
  // expected value. For "uint8" the type text is "T(uint8 v)".
  std::string preimage;
  const Hash32 typeHash = keccak256("T(" + std::string(type) + " v)");
  preimage.append(typeHash.begin(), typeHash.end());
  preimage.append(encoded.begin(), encoded.end());
  return keccak256(preimage);
}

// The value is given as JSON text so that a case can choose between a number and a string: 2500
// and "2500" take different branches of integerText. Strings therefore carry their own quotes.
Result<Hash32> hashOneField(std::string_view type, std::string_view valueJson) {
  TypedData data;
  data.types["T"] = {{"v", std::string(type)}};
  json::object value;
  value["v"] = json::parse(valueJson);
  return hashStruct(data, "T", value);
}

TEST(Eip712, EncodesAtomicValues) {
  // zeros.substr(n) drops n digits to make room for n others, keeping the word at 64: 2500 is
  // 0x9c4, so it is written as 61 zeros and "9c4". Negative values are filled up with f in the
  // same way.
  const std::string zeros(64, '0');
  const std::string ones(64, 'f');
  // The cases sit on the limits of their types, such as 255 for uint8 and -128 and 127 for int8.
  // The largest uint64 is written as a bare number, too large for int64, so it also tests the
  // unsigned branch of integerText.
  const struct {
    const char* type;
    std::string value;
    std::string word;
  } cases[] = {
      {"uint256", "\"115792089237316195423570985008687907853269984665640564039457584007913129639935\"",
       ones},
      {"uint256", "\"0x00ff\"", zeros.substr(2) + "ff"},
      {"uint256", "2500", zeros.substr(3) + "9c4"},
      {"uint256", "\"007\"", zeros.substr(1) + "7"},
      {"uint8", "255", zeros.substr(2) + "ff"},
      {"uint64", "18446744073709551615", zeros.substr(16) + std::string(16, 'f')},
      {"int8", "-128", ones.substr(2) + "80"},
      {"int8", "127", zeros.substr(2) + "7f"},
      {"int256", "-1", ones},
      {"int256", "\"-57896044618658097711785492504343953926634992332820282019728792003956564819968\"",
       "8" + zeros.substr(1)},
      {"int64", "\"-0\"", zeros},
      {"bool", "true", zeros.substr(1) + "1"},
      {"bool", "false", zeros},
      {"address", "\"0xCD2a3d9F938E13CD947Ec05AbC7FE734Df8DD826\"",
       zeros.substr(40) + "cd2a3d9f938e13cd947ec05abc7fe734df8dd826"},
      {"bytes32", "\"0x" + ones.substr(2) + "AB\"", ones.substr(2) + "ab"},
      {"bytes4", "\"0x01020304\"", "01020304" + zeros.substr(8)},
      {"bytes1", "\"0x80\"", "80" + zeros.substr(2)},
  };
  for (const auto& c : cases) {
    auto hash = hashOneField(c.type, c.value);
    ASSERT_TRUE(hash) << c.type << " " << c.value << ": " << hash.error().text();
    EXPECT_EQ(*hash, expectedOneField(c.type, word(c.word))) << c.type << " " << c.value;
  }
}

TEST(Eip712, HashesDynamicValuesAndArrays) {
  EXPECT_EQ(hashOneField("string", "\"Hello, Bob!\"").value(),
            expectedOneField("string", keccak256("Hello, Bob!")));
  EXPECT_EQ(hashOneField("bytes", "\"0x616263\"").value(),
            expectedOneField("bytes", keccak256("abc")));
  // "0x" is a valid value of no bytes, hashed as the empty input.
  EXPECT_EQ(hashOneField("bytes", "\"0x\"").value(), expectedOneField("bytes", keccak256("")));

  // An array is keccak256 of its elements' words, one after the other.
  std::string words;
  for (const char* text : {"a", "bc"}) {
    // The word of a string is its hash, so the array hash is taken over two 32-byte hashes and not
    // over the letters.
    const Hash32 h = keccak256(text);
    words.append(h.begin(), h.end());
  }
  EXPECT_EQ(hashOneField("string[]", R"(["a", "bc"])").value(),
            expectedOneField("string[]", keccak256(words)));
  // The length in the type does not change the word of the array, but it does change the type
  // text, so the hashes of the two structs differ.
  EXPECT_EQ(hashOneField("string[2]", R"(["a", "bc"])").value(),
            expectedOneField("string[2]", keccak256(words)));
  EXPECT_EQ(hashOneField("uint8[]", "[]").value(), expectedOneField("uint8[]", keccak256("")));
}

TEST(Eip712, RefusesValuesThatDoNotFitTheirType) {
  // Several cases lie one step past a limit accepted above: 2^256, 256 for uint8, 128 and -129 for
  // int8, 2^255 for int256. The last ones, from "uint7" on, fail because of the type name and not
  // the value.
  const struct {
    const char* type;
    std::string value;
  } cases[] = {
      {"uint256", "\"115792089237316195423570985008687907853269984665640564039457584007913129639936\""},
      {"uint256", "\"0x1" + std::string(64, '0') + "\""},  // 2^256
      {"uint8", "256"},
      {"uint256", "-1"},
      {"uint256", "\"-5\""},
      {"uint256", "1.5"},
      {"uint256", "1e30"},
      {"uint256", "\"\""},
      {"uint256", "\"+5\""},
      {"uint256", "\" 5\""},
      {"uint256", "\"12a\""},
      {"uint256", "\"0x\""},
      {"uint256", "true"},
      {"int8", "128"},
      {"int8", "-129"},
      {"int256", "\"57896044618658097711785492504343953926634992332820282019728792003956564819968\""},
      {"bool", "1"},
      {"string", "5"},
      {"address", "\"0x1234\""},
      {"address", "7"},
      {"bytes32", "\"0x1234\""},
      {"bytes32", "\"" + std::string(64, '1') + "\""},  // no "0x"
      {"bytes", "\"0x123\""},
      {"bytes", "\"abc\""},
      {"string[2]", R"(["a"])"},
      {"string[]", "\"a\""},
      {"uint7", "1"},
      {"uint264", "1"},
      {"uint08", "1"},
      {"bytes33", "\"0x00\""},
      {"bytes0", "\"0x\""},
      {"Unknown", "{}"},
  };
  for (const auto& c : cases) {
    // Only the refusal is checked here; the next test looks at the error texts.
    EXPECT_FALSE(hashOneField(c.type, c.value)) << c.type << " " << c.value;
  }
}

TEST(Eip712, NamesTheFieldOfAMissingOrBadValue) {
  TypedData data = mailExample();
  // Removing a field of the nested struct shows that the path grows by one step per level: first
  // the field of Mail, then the field of Person.
  data.message["from"].as_object().erase("wallet");
  auto digest = typedDataDigest(data);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().text(), "Mail.from: Person.wallet: missing value");

  // Starts again from a complete example, so that the bad chainId is the one thing wrong.
  data = mailExample();
  // A text is an accepted kind for an integer, so this value gets past integerText and fails when
  // its digits are read.
  data.domain["chainId"] = "one";
  digest = typedDataDigest(data);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().text(), "EIP712Domain.chainId: invalid integer \"one\"");
}

TEST(Eip712, DigestDependsOnDomainAndMessage) {
  // Each copy differs from the base in one place, the domain or the message, so a digest that
  // ignored either half would fail one of the two checks.
  const TypedData base = mailExample();
  TypedData otherChain = base;
  otherChain.domain["chainId"] = 8453;
  TypedData otherText = base;
  otherText.message["contents"] = "Hello, Bob?";
  const Hash32 digest = typedDataDigest(base).value();
  EXPECT_NE(digest, typedDataDigest(otherChain).value());
  EXPECT_NE(digest, typedDataDigest(otherText).value());
}

}  // namespace
}  // namespace quarnel
