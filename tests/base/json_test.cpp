#include "base/json.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovan::base {
namespace {

namespace json = boost::json;

json::value parsed(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.ok()) << text << ": " << (value.ok() ? "" : value.error());
  return value.ok() ? *value : json::value();
}

template <typename T>
std::string text_or_error(const Result<T>& result) {
  if (!result.ok()) return result.error();
  if constexpr (std::is_same_v<T, std::string>) {
    return *result;
  } else {
    return std::to_string(*result);
  }
}

TEST(Json, PrettyWriterHasTheSettingsFileLayout) {
  struct Case { std::string_view in, out; };
  for (auto [in, out] : std::initializer_list<Case>{
           {R"({"b":1,"a":[true,null,{}],"c":{"z":"x","y":[]}})",
            "{\n  \"a\": [\n    true,\n    null,\n    {}\n  ],\n  \"b\": 1,\n  \"c\": {\n"
            "    \"y\": [],\n    \"z\": \"x\"\n  }\n}"},
           {"{}", "{}"},
           {"[]", "[]"},
           {"[1]", "[\n  1\n]"},
           {R"({"fileName":null})", "{\n  \"fileName\": null\n}"},
           {R"("text")", "\"text\""},
           {"-12", "-12"},
       }) {
    EXPECT_EQ(write_pretty(parsed(in)), out) << in;
  }
}

TEST(Json, CompactWriterSortsKeysByBytes) {
  struct Case { std::string_view in, out; };
  for (auto [in, out] : std::initializer_list<Case>{
           {R"({ "b" : 1, "a" : { "d": 2, "c": [1, 2] } })", R"({"a":{"c":[1,2],"d":2},"b":1})"},
           // Byte order: upper case before lower case, "é" (0xC3 0xA9) after "z".
           {R"({"z":0,"é":1,"Z":2,"a":3,"":4})", R"({"":4,"Z":2,"a":3,"z":0,"é":1})"},
           {R"(["a\"b\\c\/d\n\t\r\b\f\u0001\u001f\u007f é \ud83d\ude00"])",
            "[\"a\\\"b\\\\c/d\\n\\t\\r\\b\\f\\u0001\\u001f\x7f é 😀\"]"},
           {"[0,-0,1.0,0.5,-2.25,1e3,1e20,1.5e-7,0.00001,0.000001,1e15,1e16,123456789.125]",
            "[0,0,1.0,0.5,-2.25,1000.0,1e20,1.5e-7,0.00001,1e-6,1000000000000000.0,1e16,"
            "123456789.125]"},
           {"[9223372036854775807,9223372036854775808,18446744073709551615,-9223372036854775808]",
            "[9223372036854775807,9223372036854775808,18446744073709551615,-9223372036854775808]"},
           {"[18446744073709551616]", "[1.8446744073709552e19]"},
           {"[0.1,0.30000000000000004,-0.0]", "[0.1,0.30000000000000004,-0.0]"},
       }) {
    EXPECT_EQ(write_compact(parsed(in)), out) << in;
  }
}

TEST(Json, CompactWriterCanKeepStoredMemberOrder) {
  json::object record;
  record["userId"] = "@a:x";
  record["accessToken"] = nullptr;
  record["nested"] = json::object{{"z", 1}, {"a", 2}};
  EXPECT_EQ(write_compact_in_stored_order(record),
            R"({"userId":"@a:x","accessToken":null,"nested":{"z":1,"a":2}})");
  EXPECT_EQ(write_compact(record), R"({"accessToken":null,"nested":{"a":2,"z":1},"userId":"@a:x"})");
}

TEST(Json, WritersRepairInvalidUtf8HeldInStrings) {
  json::value value = json::string("ok\xff\xc3");
  EXPECT_EQ(write_compact(value), "\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_FALSE(canonical_json(value).ok());
}

TEST(Json, StringsAreEscapedWhereverTheCharacterFalls) {
  // Texts read eight bytes at a time: the characters to escape or repair at the start, the
  // end and either side of an eight-byte boundary.
  struct Case {
    std::string text;
    std::string written;
    bool plain;  // written between quotes as it is
  };
  const std::vector<Case> cases = {
      {"", R"("")", true},
      {"abcdefgh", R"("abcdefgh")", true},
      {"abcdefg\"", R"("abcdefg\"")", false},
      {"\"bcdefgh", R"("\"bcdefgh")", false},
      {"abcdefgh\\", R"("abcdefgh\\")", false},
      {"abcdefghijklmno\n", R"("abcdefghijklmno\n")", false},
      {"abcdefghijklmnop\x1f", R"("abcdefghijklmnop\u001f")", false},
      {std::string("abc\0defgh", 8), R"("abc\u0000defg")", false},
      {"\b\f\r\t", R"("\b\f\r\t")", false},
      {"space ~ and \x7f stay", "\"space ~ and \x7f stay\"", true},
      {"abcdefgh\xC3\xA9 ok", "\"abcdefgh\xC3\xA9 ok\"", true},
      {"abcdefgh\xFF", "\"abcdefgh\xEF\xBF\xBD\"", false},
      {"abcdefg\xC3", "\"abcdefg\xEF\xBF\xBD\"", false},
      {"\xED\xA0\x80" "abcdefgh\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "abcdefgh\\\"\"", false},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(write_compact(json::value(json::string(test.text))), test.written) << test.written;
    std::string appended = "x";
    append_json_string(appended, test.text);
    EXPECT_EQ(appended, "x" + test.written);
    EXPECT_EQ(is_plain_json_text(test.text), test.plain) << test.written;
  }
}

TEST(Json, ParserRejectsMalformedInputWithPosition) {
  struct Case { std::string_view in, error; };
  for (auto [in, error] : std::initializer_list<Case>{
           {"", "unexpected end of input at line 1 column 1"},
           {"{", "unexpected end of input at line 1 column 2"},
           {"{\"a\":1,}", "syntax error at line 1 column 8"},
           {"[1,\n 2,\n x]", "syntax error at line 3 column 2"},
           {"{} {}", "trailing characters at line 1 column 4"},
           {"\"\xff\"", "syntax error at line 1 column 2"},
           {"\"\\ud800\"", "syntax error at line 1 column 8"},
           {"\"\\ud800\\u0041\"", "invalid unicode code point at line 1 column 10"},
           {"[01]", "syntax error at line 1 column 3"},
           {"nul", "unexpected end of input at line 1 column 4"},
           {"{\"a\" 1}", "syntax error at line 1 column 6"},
           {"/* c */ 1", "syntax error at line 1 column 1"},
           // Beyond the range of a double: refused, not read as an infinity.
           {"1e400", "number out of range at line 1 column 1"},
           {"{\"e\": \"1e999\",\n \"n\": [1e308, -1E999]}", "number out of range at line 2 column 15"},
       }) {
    auto result = parse_json(in);
    ASSERT_FALSE(result.ok()) << in;
    EXPECT_EQ(result.error(), error) << in;
  }
  const std::string long_integer = "[" + std::string(400, '9') + "]";
  auto result = parse_json(long_integer);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "number out of range at line 1 column 2");
}

TEST(Json, ParserLimitsNestingWithoutCrashing) {
  std::string deep(100000, '[');
  auto result = parse_json(deep);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("recursion limit exceeded", 0), 0u) << result.error();
  std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(parse_json(fine).ok());
}

TEST(Json, ParserAcceptsAnyValidLayout) {
  struct Case { std::string_view in, out; };
  for (auto [in, out] : std::initializer_list<Case>{
           {" \t\r\n{\n  \"a\": [ 1 , 2 ]\n}\n", R"({"a":[1,2]})"},
           {"{\n  \"b\": \"\u00e9\\u00e9\"\n}", R"({"b":"éé"})"},
           {"true ", "true"},
           {"\"\"", R"("")"},
           {"[1e-400, 1e308, \"1e400\"]", R"([0.0,1e308,"1e400"])"},  // only overflow is refused
       }) {
    EXPECT_EQ(write_compact(parsed(in)), out) << in;
  }
  // The byte-order mark is not part of JSON text.
  EXPECT_FALSE(parse_json("\xEF\xBB\xBF{}").ok());
}

TEST(Json, ParserKeepsTheLastOfDuplicateKeys) {
  EXPECT_EQ(write_compact(parsed(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
}

TEST(Json, StrictIntegerReaders) {
  struct Case { std::string_view in, as_int64, as_uint64; };
  for (auto [in, as_int64, as_uint64] : std::initializer_list<Case>{
           {"0", "0", "0"},
           {"-1", "-1", "invalid value: integer `-1`, expected u64"},
           {"9223372036854775807", "9223372036854775807", "9223372036854775807"},
           {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64",
            "9223372036854775808"},
           {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected i64",
            "18446744073709551615"},
           {"18446744073709551616",
            "invalid type: floating point `1.8446744073709552e+19`, expected i64",
            "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
           {"-9223372036854775808", "-9223372036854775808",
            "invalid value: integer `-9223372036854775808`, expected u64"},
           {"1.0", "invalid type: floating point `1.0`, expected i64",
            "invalid type: floating point `1.0`, expected u64"},
           {"1e3", "invalid type: floating point `1000.0`, expected i64",
            "invalid type: floating point `1000.0`, expected u64"},
           {"\"5\"", "invalid type: string \"5\", expected i64",
            "invalid type: string \"5\", expected u64"},
           {"true", "invalid type: boolean `true`, expected i64",
            "invalid type: boolean `true`, expected u64"},
           {"null", "invalid type: null, expected i64", "invalid type: null, expected u64"},
       }) {
    json::value value = parsed(in);
    EXPECT_EQ(text_or_error(read_int64(value)), as_int64) << in;
    EXPECT_EQ(text_or_error(read_uint64(value)), as_uint64) << in;
  }
  // Integers built in code compare by value whatever their storage.
  EXPECT_EQ(*read_int64(json::value(std::uint64_t{7})), 7);
}

TEST(Json, OtherStrictReaders) {
  EXPECT_EQ(*read_double(parsed("3")), 3.0);
  EXPECT_EQ(*read_double(parsed("2.5")), 2.5);
  EXPECT_EQ(read_double(parsed("\"2.5\"")).error(),
            "invalid type: string \"2.5\", expected f64");
  EXPECT_EQ(*read_string(parsed("\"a\"")), "a");
  EXPECT_EQ(read_string(parsed("5")).error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_string(parsed("{}")).error(), "invalid type: map, expected a string");
  EXPECT_EQ(*read_bool(parsed("false")), false);
  EXPECT_EQ(read_bool(parsed("[]")).error(), "invalid type: sequence, expected a boolean");
}

TEST(Json, DescribesValuesForReaderFailures) {
  struct Case { std::string_view in, out; };
  for (auto [in, out] : std::initializer_list<Case>{
           {"null", "null"},
           {"true", "boolean `true`"},
           {"false", "boolean `false`"},
           {"42", "integer `42`"},
           {"-3", "integer `-3`"},
           {"1.5", "floating point `1.5`"},
           {"1.0", "floating point `1.0`"},
           {"100000.0", "floating point `100000.0`"},
           {"1e20", "floating point `1e+20`"},
           {"1.5e-7", "floating point `1.5e-7`"},
           {"0.00001", "floating point `0.00001`"},
           {"9999999999999998.0", "floating point `9999999999999998.0`"},
           {"1e16", "floating point `1e+16`"},
           {"-2.5e300", "floating point `-2.5e+300`"},
           {R"("x")", "string \"x\""},
           {R"("a\"b\\c\nd\u0001")", R"(string "a\"b\\c\nd\u{1}")"},
           {R"("\u0000\t\u007f\u001b")", R"(string "\0\t\u{7f}\u{1b}")"},
           {"[1]", "sequence"},
           {"{}", "map"},
       }) {
    EXPECT_EQ(describe_json_value(parsed(in)), out) << in;
  }
}

TEST(Json, EqualityKeepsIntegersAndFloatsApart) {
  struct Case { std::string_view a, b; bool equal; };
  for (auto [a, b, equal] : std::initializer_list<Case>{
           {"1", "1", true},
           {"1", "1.0", false},
           {"1.0", "1.0", true},
           {"1e0", "1.0", true},
           {"-0", "0", true},
           {"null", "null", true},
           {"null", "false", false},
           {"\"a\"", "\"a\"", true},
           {"\"a\"", "\"A\"", false},
           {"[1,2]", "[1,2]", true},
           {"[1,2]", "[2,1]", false},
           {"[1]", "[1,1]", false},
           {R"({"a":1,"b":[true]})", R"({"b":[true],"a":1})", true},
           {R"({"a":1})", R"({"a":1.0})", false},
           {R"({"a":null})", "{}", false},
           {R"({"a":1})", R"({"b":1})", false},
       }) {
    EXPECT_EQ(json_equal(parsed(a), parsed(b)), equal) << a << " vs " << b;
    EXPECT_EQ(json_equal(parsed(b), parsed(a)), equal) << b << " vs " << a;
  }
  EXPECT_TRUE(json_equal(json::value(std::uint64_t{5}), json::value(std::int64_t{5})));
  EXPECT_FALSE(json_equal(json::value(std::uint64_t{5}), json::value(std::int64_t{-5})));
}

TEST(Json, MissingMemberCanCountAsNull) {
  json::object record = parsed(R"({"senderId":"@a:x","messageType":null})").as_object();
  json::object edit = parsed(R"({"senderId":"@a:x"})").as_object();
  EXPECT_TRUE(json_equal_missing_as_null(record.if_contains("senderId"), edit.if_contains("senderId")));
  EXPECT_TRUE(json_equal_missing_as_null(record.if_contains("messageType"),
                                         edit.if_contains("messageType")));
  EXPECT_TRUE(json_equal_missing_as_null(nullptr, nullptr));
  EXPECT_FALSE(json_equal_missing_as_null(record.if_contains("senderId"), nullptr));
}

TEST(Json, MemberReadersTreatMissingAndOtherTypesAsAbsent) {
  const json::value doc = parsed(
      R"({"s":"text","e":"","o":{"k":1},"a":[1,"x",null,"y"],"i":-3,"u":18446744073709551615,"f":1.0,"n":null})");
  const json::object& object = doc.as_object();
  const json::value not_an_object = parsed(R"(["s","text"])");

  EXPECT_EQ(text_member(object, "s"), "text");
  EXPECT_EQ(text_member(doc, "s"), "text");
  for (std::string_view key : {"e", "o", "a", "i", "n", "missing"}) {
    EXPECT_EQ(text_member(object, key), "") << key;
  }
  EXPECT_EQ(optional_text_member(object, "e"), std::optional<std::string_view>(""));
  EXPECT_EQ(optional_text_member(object, "missing"), std::nullopt);
  EXPECT_EQ(optional_text_member(object, "i"), std::nullopt);
  EXPECT_EQ(optional_text_member(not_an_object, "s"), std::nullopt);

  ASSERT_NE(object_member(object, "o"), nullptr);
  EXPECT_EQ(object_member(object, "o")->size(), 1u);
  EXPECT_EQ(object_member(object, "a"), nullptr);
  EXPECT_EQ(array_member(object, "o"), nullptr);
  ASSERT_NE(array_member(doc, "a"), nullptr);
  EXPECT_EQ(array_member(doc, "a")->size(), 4u);
  EXPECT_EQ(string_member(object, "n"), nullptr);
  EXPECT_EQ(member(not_an_object, "s"), nullptr);
  EXPECT_EQ(member(object, "n")->is_null(), true);

  EXPECT_EQ(bool_member(parsed(R"({"b":false})").as_object(), "b"), false);
  EXPECT_EQ(bool_member(object, "i"), std::nullopt);
  EXPECT_EQ(bool_member(object, "missing"), std::nullopt);
  EXPECT_EQ(int_member(object, "i"), -3);
  EXPECT_EQ(int_member(object, "u"), std::nullopt);  // beyond an int64
  EXPECT_EQ(int_member(object, "f"), std::nullopt);  // a float is not an integer
  EXPECT_EQ(int_member(not_an_object, "i"), std::nullopt);
  EXPECT_EQ(uint_member(object, "u"), 18446744073709551615u);
  EXPECT_EQ(uint_member(object, "i"), std::nullopt);  // negative
  EXPECT_EQ(uint_member(object, "o"), std::nullopt);

  EXPECT_EQ(string_items(member(object, "a")), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(string_items(member(object, "o")).empty());
  EXPECT_TRUE(string_items(nullptr).empty());
  EXPECT_EQ(array_items(object, "a").size(), 4u);
  EXPECT_TRUE(array_items(object, "o").empty());

  // Lookups chain through pointers; a missing step ends the chain.
  ASSERT_NE(member(member(&doc, "o"), "k"), nullptr);
  EXPECT_EQ(member(member(&doc, "o"), "k")->as_int64(), 1);
  EXPECT_EQ(member(member(&doc, "missing"), "k"), nullptr);
  EXPECT_EQ(member(static_cast<const json::value*>(nullptr), "k"), nullptr);
  EXPECT_EQ(member_or_null(doc, "o"), parsed(R"({"k":1})"));
  EXPECT_EQ(member_or_null(object, "s"), json::value("text"));
  EXPECT_TRUE(member_or_null(object, "missing").is_null());
  EXPECT_TRUE(member_or_null(not_an_object, "s").is_null());
}

TEST(Json, MemberLookupFindsKeysInLargeObjects) {
  json::object large;
  for (int i = 0; i < 40; ++i) large["key" + std::to_string(i)] = i;
  EXPECT_EQ(int_member(large, "key0"), 0);
  EXPECT_EQ(int_member(large, "key39"), 39);
  EXPECT_EQ(member(large, "key40"), nullptr);
  const json::value small = parsed(R"({"ab":1,"ac":2,"a":3})");
  EXPECT_EQ(int_member(small, "ac"), 2);
  EXPECT_EQ(int_member(small, "a"), 3);
  EXPECT_EQ(member(small, "abc"), nullptr);
}

TEST(Json, ParseObjectWantsAnObject) {
  EXPECT_EQ(text_member(*parse_object(R"({"a":"b"})"), "a"), "b");
  EXPECT_EQ(parse_object("[1]").error(), "expected a JSON object");
  EXPECT_EQ(parse_object("{").error(), "unexpected end of input at line 1 column 2");
}

TEST(Json, CanonicalJsonForSigning) {
  struct Case { std::string_view in, out; };
  for (auto [in, out] : std::initializer_list<Case>{
           {R"({"one": 1, "two": "Two"})", R"({"one":1,"two":"Two"})"},
           {R"({"b": "2", "a": "1"})", R"({"a":"1","b":"2"})"},
           {R"({"auth":{"success":true,"mxid":"@john.doe:example.com","profile":{"display_name":"John Doe","three_pids":[{"medium":"email","address":"john.doe@example.org"},{"medium":"msisdn","address":"123456789"}]}}})",
            R"({"auth":{"mxid":"@john.doe:example.com","profile":{"display_name":"John Doe","three_pids":[{"address":"john.doe@example.org","medium":"email"},{"address":"123456789","medium":"msisdn"}]},"success":true}})"},
           {R"({"a": "日本語"})", R"({"a":"日本語"})"},
           {R"({"本": 2, "日": 1})", R"({"日":1,"本":2})"},
           {R"({"a": "\u65E5"})", R"({"a":"日"})"},
           {R"({"a": null})", R"({"a":null})"},
           {R"({"a": "\u0000\u001f"})", R"({"a":"\u0000\u001f"})"},
           {"[9007199254740991,-9007199254740991]", "[9007199254740991,-9007199254740991]"},
           {"[9007199254740992]", "Canonical JSON integer out of range"},
           {"[-9007199254740992]", "Canonical JSON integer out of range"},
           {"[18446744073709551615]", "Canonical JSON integer out of range"},
           {R"({"a":1.5})", "Canonical JSON cannot hold a floating-point number"},
           {R"({"a":1.0})", "Canonical JSON cannot hold a floating-point number"},
       }) {
    EXPECT_EQ(text_or_error(canonical_json(parsed(in))), out) << in;
  }
}

}  // namespace
}  // namespace tovan::base
