#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "protocol/decoder.h"

namespace {

// The service's bound.
constexpr uint32_t kDepth = 10000;

namespace fs = std::filesystem;

// Rejected files whose fault lies after a complete first value: the reader
// stops at the end of that value and never looks further.
const std::set<std::string> faultAfterFirstValue = {
    "n_array_comma_after_close.json",                        // [""],
    "n_array_extra_close.json",                              // ["x"]]
    "n_multidigit_number_then_00.json",                      // 123 and a NUL byte
    "n_object_trailing_comment.json",                        // {"a":"b"}/**/
    "n_object_trailing_comment_open.json",                   // {"a":"b"}/**//
    "n_object_trailing_comment_slash_open.json",             // {"a":"b"}//
    "n_object_trailing_comment_slash_open_incomplete.json",  // {"a":"b"}/
    "n_object_with_trailing_garbage.json",                   // {"a":"b"}#
    "n_string_with_trailing_garbage.json",                   // ""x
    "n_structure_array_trailing_garbage.json",               // [1]x
    "n_structure_array_with_extra_array_close.json",         // [1]]
    "n_structure_close_unopened_array.json",                 // 1]
    "n_structure_double_array.json",                         // [][]
    "n_structure_number_with_trailing_garbage.json",         // 2@
    "n_structure_object_followed_by_closing_object.json",    // {}}
    "n_structure_object_with_trailing_garbage.json",         // {"a":true} "x"
    "n_structure_trailing_#.json",                           // {"a":"b"}#{}
};

std::string contentsOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The failure of a read of the whole file followed by the end of the stream,
// if it is a failure of syntax or framing rather than of mapping.
bool failsToRead(const std::string& request, std::string& failure) {
  Decoder decoder(kDepth);
  if (decoder.feed(request) == DecodeStep::needMore) decoder.finish();
  failure = decoder.take().err.text;
  return failure.starts_with("invalid character ") || failure == "unexpected EOF" ||
         failure == "EOF";
}

TEST(CorpusTest, AcceptsEveryYAndRejectsEveryN) {
  fs::path dir = fs::path(JSON_TEST_SUITE_DIR) / "test_parsing";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int accepted = 0, rejected = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    std::string failure;
    bool fails = failsToRead(contentsOf(entry.path()), failure);
    if (name.starts_with("y_")) {
      EXPECT_FALSE(fails) << name << ": " << failure;
      ++accepted;
    } else if (name.starts_with("n_")) {
      EXPECT_EQ(fails, !faultAfterFirstValue.contains(name)) << name << ": " << failure;
      ++rejected;
    }
  }
  EXPECT_GT(accepted, 90);
  EXPECT_GT(rejected, 180);
}

// Files on which parsers may differ, each placed as a parameter value so the
// mapping is exercised too: what this reader makes of them follows from its rules.
struct ImplementationDefined {
  const char* file;
  const char* failure;  // empty: read without failure; "number": out of range
};

TEST(CorpusTest, ImplementationDefinedFilesFollowTheReadingRules) {
  const ImplementationDefined cases[] = {
      {"i_number_double_huge_neg_exp.json", ""},  // too small: 0
      {"i_number_huge_exp.json", "number"},
      {"i_number_neg_int_huge_exp.json", "number"},
      {"i_number_pos_double_huge_exp.json", "number"},
      {"i_number_real_neg_overflow.json", "number"},
      {"i_number_real_pos_overflow.json", "number"},
      {"i_number_real_underflow.json", ""},
      {"i_number_too_big_neg_int.json", ""},  // nearest double
      {"i_number_too_big_pos_int.json", ""},
      {"i_number_very_big_negative_int.json", ""},
      {"i_object_key_lone_2nd_surrogate.json", ""},
      {"i_string_1st_surrogate_but_2nd_missing.json", ""},
      {"i_string_1st_valid_surrogate_2nd_invalid.json", ""},
      {"i_string_UTF-16LE_with_BOM.json",
       "invalid character '\xC3\xBF' looking for beginning of value"},
      {"i_string_UTF-8_invalid_sequence.json", ""},
      {"i_string_UTF8_surrogate_U+D800.json", ""},
      {"i_string_incomplete_surrogate_and_escape_valid.json", ""},
      {"i_string_incomplete_surrogate_pair.json", ""},
      {"i_string_incomplete_surrogates_escape_valid.json", ""},
      {"i_string_invalid_lonely_surrogate.json", ""},
      {"i_string_invalid_surrogate.json", ""},
      {"i_string_invalid_utf-8.json", ""},
      {"i_string_inverted_surrogates_U+1D11E.json", ""},
      {"i_string_iso_latin_1.json", ""},
      {"i_string_lone_second_surrogate.json", ""},
      {"i_string_lone_utf8_continuation_byte.json", ""},
      {"i_string_not_in_unicode_range.json", ""},
      {"i_string_overlong_sequence_2_bytes.json", ""},
      {"i_string_overlong_sequence_6_bytes.json", ""},
      {"i_string_overlong_sequence_6_bytes_null.json", ""},
      {"i_string_truncated-utf-8.json", ""},
      {"i_string_utf16BE_no_BOM.json", "invalid character '\\x00' looking for beginning of value"},
      {"i_string_utf16LE_no_BOM.json", "invalid character '\\x00' looking for beginning of value"},
      {"i_structure_500_nested_arrays.json", ""},
      {"i_structure_UTF-8_BOM_empty_object.json",
       "invalid character '\xC3\xAF' looking for beginning of value"},
  };
  fs::path dir = fs::path(JSON_TEST_SUITE_DIR) / "test_parsing";
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    files += entry.path().filename().string().starts_with("i_");
  }
  EXPECT_EQ(files, std::size(cases));
  for (const auto& c : cases) {
    std::string sent = contentsOf(dir / c.file);
    std::string expected = c.failure;
    if (expected == "number") {
      std::string literal = sent.substr(1, sent.find(']') - 1);  // the files hold [number]
      expected = "json: cannot unmarshal number " + literal +
                 " into Command field \"params\" of type float64";
    }
    Decoder decoder(kDepth);
    if (decoder.feed("{\"params\":{\"v\":" + sent + "}}") == DecodeStep::needMore) {
      decoder.finish();
    }
    EXPECT_EQ(decoder.take().err.text, expected) << c.file;
  }
}

}  // namespace
