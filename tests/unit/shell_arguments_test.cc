/*
 * Tests the shell's argument readers. ParseFloatNotation reads decimal, hexadecimal and word
 * notations. ParseFindArgs reads either positional pieces named _0, _1 and so on or a single
 * relaxed-JSON object, and ParseCallArgs reads one or two objects. The remaining helpers pick a
 * named argument, a collection name or a user and password out of a command. Only a malformed
 * object writes a message to the output string.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvane/json/json_writer.h"
#include "corvane/json/relaxed_json.h"
#include "corvane/shell/arguments.h"
#include "corvane/shell/float_notation.h"

namespace corvane {
namespace {

// Gives none for a null document, otherwise its JSON text, failing the test if the writing fails.
std::string Json(const DocumentPtr& doc) {
  if (doc == nullptr) return "none";
  std::string text;
  EXPECT_TRUE(AppendJSON(*doc, &text).Ok());
  return text;
}

TEST(ShellFloatNotationTest, ReadsTheUsualNotations) {
  struct Case {
    const char* text;
    double value;
  };
  // Signs, a bare leading or trailing dot, exponents in either case, hex with a p exponent and
  // leading zeros (read as decimal) all parse. An exponent too small to hold underflows to zero
  // and is kept.
  for (const Case& c : std::vector<Case>{
           {"30", 30},
           {"-1.5", -1.5},
           {"+7", 7},
           {".5", 0.5},
           {"2.", 2},
           {"1e3", 1000},
           {"1E-2", 0.01},
           {"-2.5e+2", -250},
           {"0x1p-2", 0.25},
           {"0X1.8P1", 3},
           {"-0x.8p1", -1},
           {"007", 7},
           {"1e-400", 0},
       }) {
    std::optional<double> got = ParseFloatNotation(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.value) << c.text;
  }
}

TEST(ShellFloatNotationTest, ReadsTheWordsInAnyCase) {
  EXPECT_EQ(ParseFloatNotation("inf"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(ParseFloatNotation("-Infinity"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(ParseFloatNotation("+INF"), std::numeric_limits<double>::infinity());
  ASSERT_TRUE(ParseFloatNotation("NaN").has_value());
  EXPECT_TRUE(std::isnan(*ParseFloatNotation("nAn")));
}

TEST(ShellFloatNotationTest, RefusesEverythingElse) {
  // Refused: hex with no p exponent, surrounding spaces, a digit separator, trailing text, a
  // signed nan, a partial word, overflowing values and a non-ASCII digit.
  for (const char* text : {"",     "+",    "-",     ".",     "e5",     "1e",        "1e+", "1.2.3",
                           "0x10", "0x",   "0xp1",  "1_000", " 1",     "1 ",        "abc", "30abc",
                           "-nan", "+nan", "infin", "1e400", "-1e400", "0x1p99999", "١"}) {
    EXPECT_FALSE(ParseFloatNotation(text).has_value()) << text;
  }
}

// Each piece becomes a member named by its position, and members come out ordered by name as text,
// which puts _10 between _1 and _2.
TEST(ShellArgumentsTest, PositionalForm) {
  std::string out;
  // Quoted pieces lose their outer quotes and number pieces become numbers, so -1.5e1 reads as
  // -15.
  EXPECT_EQ(Json(ParseFindArgs("('alice', 30)", &out)), R"({"_0":"alice","_1":30})");
  EXPECT_EQ(Json(ParseFindArgs(R"(  ( "bob" ,  -1.5e1 , 'x'y', ""''  )  )", &out)),
            R"({"_0":"bob","_1":-15,"_2":"x'y","_3":""})");
  // A space inside the parentheses is one empty piece.
  EXPECT_EQ(Json(ParseFindArgs("( )", &out)), R"({"_0":""})");
  EXPECT_EQ(Json(ParseFindArgs("(,)", &out)), R"({"_0":"","_1":""})");
  // Past ten pieces the names still follow the positions.
  EXPECT_EQ(Json(ParseFindArgs("(0,1,2,3,4,5,6,7,8,9,10)", &out)),
            R"({"_0":0,"_1":1,"_10":10,"_2":2,"_3":3,"_4":4,"_5":5,"_6":6,"_7":7,"_8":8,"_9":9})");
  EXPECT_EQ(out, "");
}

TEST(ShellArgumentsTest, ObjectForm) {
  std::string out;
  // A single object inside the parentheses is read as it stands, with its members ordered by name.
  EXPECT_EQ(Json(ParseFindArgs(R"(({"name": "Alice", "age": {"$gt": 3}}))", &out)),
            R"({"age":{"$gt":3},"name":"Alice"})");
  EXPECT_EQ(Json(ParseFindArgs("( {} )", &out)), "{}");
  EXPECT_EQ(out, "");
}

TEST(ShellArgumentsTest, NothingRead) {
  std::string out;
  // Empty or unbalanced parentheses, text before or beside an object, or an array next to an
  // object all give null without printing anything.
  for (const char* text : {"", "   ", "()", " () ", "(", ")", "('a'", "'a')", "x('a')",
                           R"((x {"a": 1}))", "(})", "([1] {})"}) {
    EXPECT_EQ(ParseFindArgs(text, &out), nullptr) << text;
  }
  EXPECT_EQ(out, "") << "only an object that fails to read prints";
}

TEST(ShellArgumentsTest, MalformedObjectPrintsTheReadersMessage) {
  // A second object or text after the object also counts as malformed here, because ParseFindArgs
  // reads only one object.
  for (const char* text :
       {R"(({name: }))", R"(({"a": 1}, {"b": 2}))", "({'a: 1})", R"(({"a": 1,,}))", "({bad})",
        R"(({"a": [1,]]}))", "({,})", R"(({"a b": 1, c d: 2}))", "({)", R"(({"a": 1} x))",
        R"(({"a": 1))", "({name: 'O'Brien'})", R"(({'name": 1}))", R"(({"name': 1}))"}) {
    std::string out;
    EXPECT_EQ(ParseFindArgs(text, &out), nullptr) << text;
    // The message is the prefix, then some text from the reader, then a closing newline.
    EXPECT_TRUE(out.starts_with("JSON parse error: ")) << out;
    EXPECT_GT(out.size(), std::string_view("JSON parse error: \n").size()) << out;
    EXPECT_TRUE(out.ends_with("\n")) << out;
  }
}

// Relaxed JSON: identifier member names, single-quoted strings and one
// trailing comma; strict JSON comes through unchanged.
TEST(ShellArgumentsTest, RelaxedJson) {
  struct Case {
    const char* text;
    const char* read;
  };
  // Identifier names may start with $ or _, single-quoted strings may escape an apostrophe, and
  // trailing commas in arrays and objects are dropped, while text inside strings stays untouched.
  const Case cases[] = {
      {R"(({name: "Alice"}))", R"({"name":"Alice"})"},
      {"({name: 'Alice', _id2: 1, $gt_x: 2})", R"({"$gt_x":2,"_id2":1,"name":"Alice"})"},
      {"({age: {$gte: 18}, tags: ['a', 'b',],})", R"({"age":{"$gte":18},"tags":["a","b"]})"},
      {R"(({'it\'s': 'say "hi"', "d": 'a\nb'}))", R"({"d":"a\nb","it's":"say \"hi\""})"},
      {R"(({"t": "x: 'y', z,}", s: true, n: null, e: 1e3}))",
       R"({"e":1000,"n":null,"s":true,"t":"x: 'y', z,}"})"},
      {R"(({keys:{"age":1}, name:"age_idx", unique:false}))",
       R"({"keys":{"age":1},"name":"age_idx","unique":false})"},
      {R"(({"$oid_like": {$oid: "65f1a2b3c4d5e6f708192a3b"}}))",
       R"({"$oid_like":{"$oid":"65f1a2b3c4d5e6f708192a3b"}})"},
      // Apostrophes inside double quotes and quotes inside single quotes.
      {R"(({"name": "O'Brien", 'q': '"', n: "'"}))", R"({"n":"'","name":"O'Brien","q":"\""})"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Json(ParseFindArgs(c.text, &out)), c.read) << c.text;
    EXPECT_EQ(out, "") << c.text;
  }
  for (std::string_view strict :
       {R"({"a": [1, {"b": "c,}"}], "d": "\"x'"})",
        R"({"k": "it's", "e": -1.5e-3, "t": [true, false, null], "o": {}, "l": []})"}) {
    // Strict input comes back byte for byte, spacing included.
    EXPECT_EQ(RelaxedToStrict(strict), strict);
  }
}

// One or two objects (find and update), or the forms one object allows.
TEST(ShellArgumentsTest, CallArguments) {
  struct Case {
    const char* text;
    const char* first;   // "" when nothing is read
    const char* second;  // "" when there is no second object
    bool malformed;
  };
  // Empty parentheses read nothing without being malformed, and a lone space gives the positional
  // form. Anything beyond one or two comma-separated objects, or a malformed object in either
  // place, sets malformed and keeps neither object.
  const Case cases[] = {
      {"()", "", "", false},
      {"( )", R"({"_0":""})", "", false},
      {"('a', 2)", R"({"_0":"a","_1":2})", "", false},
      {R"(({"a": "}"}))", R"({"a":"}"})", "", false},
      {R"(({a: 1}, {$set: {b: '{'}}))", R"({"a":1})", R"({"$set":{"b":"{"}})", false},
      {R"(( {} ,{} ))", "{}", "{}", false},
      {R"(({"a": 1})", "", "", true},    // no closing parenthesis
      {R"(({"a": 1});)", "", "", true},  // text after it
      {R"(({"a": 1}, {"b": 2}, {}))", "", "", true},
      {R"(({"a": 1} {"b": 2}))", "", "", true},
      {R"(({"a": 1}, 5))", "", "", true},
      {R"((x, {"a": 1}))", "", "", true},
      {R"(({"a": }, {}))", "", "", true},
      {R"(({}, {"a": }))", "", "", true},
  };
  for (const Case& c : cases) {
    std::string out;
    CallArguments read = ParseCallArgs(c.text, &out);
    EXPECT_EQ(read.malformed, c.malformed) << c.text;
    EXPECT_EQ(read.first ? Json(read.first) : "", c.first) << c.text;
    EXPECT_EQ(read.second ? Json(read.second) : "", c.second) << c.text;
    if (!c.malformed) {
      EXPECT_EQ(out, "") << c.text;
    }
  }
}

TEST(ShellArgumentsTest, GetArg) {
  std::string out;
  // update_no holds the scalar 3, so of the names containing update, only myupdateX, which holds
  // an object, can match.
  DocumentPtr args = ParseFindArgs(
      R"(({"filter": {"a": 1}, "myupdateX": {"$set": {"a": 2}}, "n": 5, "update_no": 3}))", &out);
  ASSERT_NE(args, nullptr);
  EXPECT_EQ(Json(GetArg(args, "filter")), R"({"a":1})");
  // No exact member "update": a member whose name contains it, holding an object.
  EXPECT_EQ(Json(GetArg(args, "update")), R"({"$set":{"a":2}})");
  // An exact member that is not an object hides the substring matches.
  DocumentPtr exact_scalar = ParseFindArgs(R"(({"update": 1, "update2": {"a": 1}}))", &out);
  EXPECT_EQ(GetArg(exact_scalar, "update"), nullptr);
  EXPECT_EQ(GetArg(args, "n"), nullptr) << "exact scalar member";
  EXPECT_EQ(GetArg(args, "missing"), nullptr);
  EXPECT_EQ(GetArg(nullptr, "filter"), nullptr);
}

TEST(ShellArgumentsTest, ExtractCreateName) {
  // Outer spaces and the parentheses are removed, then quote characters of either kind at both
  // ends of what is left, even mixed: the inside '"x'" gives x.
  EXPECT_EQ(ExtractCreateName("('users')"), "users");
  EXPECT_EQ(ExtractCreateName(R"(("users"))"), "users");
  EXPECT_EQ(ExtractCreateName("  (users)  "), "users");
  // Spaces inside the parentheses are kept, and they stop the quote removal because the quotes are
  // no longer at the ends.
  EXPECT_EQ(ExtractCreateName("( 'users' )"), " 'users' ");
  EXPECT_EQ(ExtractCreateName(R"(('"x'"))"), "x");
  EXPECT_EQ(ExtractCreateName("()"), "");
  EXPECT_EQ(ExtractCreateName("('')"), "");
  // Text after the closing parenthesis, or no parentheses at all, gives an empty name.
  EXPECT_EQ(ExtractCreateName("('a') extra"), "");
  EXPECT_EQ(ExtractCreateName("users"), "");
  EXPECT_EQ(ExtractCreateName(""), "");
}

TEST(ShellArgumentsTest, AuthArguments) {
  using Pair = std::pair<std::string, std::string>;
  // A leading lower-case auth and any parentheses are removed, and the rest is split on commas
  // into a user and a password, with the quotes and spaces around each removed.
  EXPECT_EQ(ParseAuthArgs("auth ('admin', 'quill472')"), Pair("admin", "quill472"));
  EXPECT_EQ(ParseAuthArgs("auth admin, x"), Pair("admin", "x"));
  // Quotes do not protect commas: the comma inside "p," splits it, which gives three pieces and no
  // result.
  EXPECT_EQ(ParseAuthArgs(R"(auth("a b" , "p,"))"), std::nullopt) << "three pieces";
  EXPECT_EQ(ParseAuthArgs(R"(auth ("u", "p"))"), Pair("u", "p"));
  // Only a lower-case "auth" is removed; otherwise the word stays in the name.
  EXPECT_EQ(ParseAuthArgs("AUTH admin, x"), Pair("AUTH admin", "x"));
  // A missing or empty user or password, or more than two pieces, gives nullopt.
  for (const char* line :
       {"auth", "auth admin", "auth ()", "auth ('', 'x')", "auth (a, '')", "auth a,b,c"}) {
    EXPECT_EQ(ParseAuthArgs(line), std::nullopt) << line;
  }
}

}  // namespace
}  // namespace corvane
