// Haskell: functions signed by their type signature, classes with methods, data
// types with constructors, instances, type synonyms and imports.
#include "support.hpp"

namespace qel::ast {
namespace {

using testing::OutlineCase;
using testing::outline;
using testing::parse_ok;

class HaskellExtractor : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(HaskellExtractor, Outline) {
  EXPECT_EQ(outline(parse_ok(GetParam().source, SourceLanguage::Haskell)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, HaskellExtractor, ::testing::Values(
    OutlineCase{"EquationsGiveOneFunctionSignedByTheTypeSignature",
        "f :: Int -> Int\nf 0 = 1\nf n = n",
        "Function f [f :: Int -> Int]\n"},
    OutlineCase{"CommentBetweenSignatureAndEquationIsPassedOver",
        "f :: Int -> Int\n-- base case\nf 0 = 1",
        "Function f [f :: Int -> Int]\n"},
    OutlineCase{"FunctionWithoutSignatureHasItsFirstLine",
        "g x y =\n  x + y", "Function g [g x y =]\n"},
    OutlineCase{"EquationWithoutArgumentsIsAFunctionToo",
        "module Main where\nmain :: IO ()\nmain = do\n  print 1\nlimit = 10",
        "Function main [main :: IO ()]\nFunction limit [limit = 10]\n"},
    OutlineCase{"SignatureAloneGivesNothing", "h :: Int", ""},
    OutlineCase{"InfixDefinitionAndPatternBindingHaveNoName",
        "x <+> y = x\n(a, b) = (1, 2)", ""},
    OutlineCase{"ClassWithMethodsAndADefault",
        "class Container f where\n  empty :: f a\n  insert :: a -> f a -> f a\n  empty = undefined",
        "Trait Container [class Container f where]\n"
        "  Method empty [empty :: f a] parent=[Container]\n"
        "  Method insert [insert :: a -> f a -> f a] parent=[Container]\n"},
    OutlineCase{"DataTypeWithConstructors",
        "data Shape = Circle Double | Rect Double Double\n  deriving Show",
        "Enum Shape [data Shape = Circle Double | Rect Double Double]\n"
        "  Variable Circle [Circle Double] parent=[Shape]\n"
        "  Variable Rect [Rect Double Double] parent=[Shape]\n"},
    OutlineCase{"RecordConstructorAndNewtype",
        "data P = P { px :: Int }\nnewtype Age = Age Int",
        "Enum P [data P = P { px :: Int }]\n  Variable P [P { px :: Int }] parent=[P]\n"
        "Enum Age [newtype Age = Age Int]\n  Variable Age [Age Int] parent=[Age]\n"},
    OutlineCase{"TypeSynonymKeepsItsWholeText",
        "type Name =\n  String", "TypeAlias Name [type Name =\\n  String]\n"},
    OutlineCase{"InstancesAreNamedFromTheirFirstLine",
        "instance Show Foo where\n  show _ = \"\"\ninstance (Eq a) => Eq (Maybe a) where\n  (==) = undefined",
        "Impl Show Foo [instance Show Foo where]\n"
        "Impl (Eq a) => Eq (Maybe a) [instance (Eq a) => Eq (Maybe a) where]\n"},
    OutlineCase{"Imports",
        "import qualified Data.Map as M\nimport Data.List (sort)\nimport Data.Set hiding (map)",
        "import [Data.Map] alias=[M]\nimport [Data.List]\nimport [Data.Set]\n"},
    OutlineCase{"HaskellCommentsAreNeverDocs",
        "-- | Adds.\nadd :: Int -> Int -> Int\nadd a b = a + b\n{- block -}\nsub a b = a - b",
        "Function add [add :: Int -> Int -> Int]\nFunction sub [sub a b = a - b]\n"},
    OutlineCase{"LocalDefinitionsAreNotSeen",
        "f x = y\n  where\n    y = x\n    g z = z", "Function f [f x = y]\n"}),
    testing::case_name);

TEST(HaskellExtractorSpans, FunctionSpanIsItsFirstEquation) {
  const ParsedFile file = parse_ok("f :: Int\nf = 1\nf = 2\n", SourceLanguage::Haskell);
  ASSERT_EQ(file.symbols.size(), 1u);
  EXPECT_EQ(file.symbols[0].span(), (SourceSpan{9, 14, 1, 0, 1, 5}));
}

TEST(HaskellExtractorSpans, ImportSpanIsTheImportLine) {
  const ParsedFile file = parse_ok("import A\nimport B as C\n", SourceLanguage::Haskell);
  ASSERT_EQ(file.imports.size(), 2u);
  EXPECT_EQ(file.imports[1].span(), (SourceSpan{9, 22, 1, 0, 1, 13}));
}

TEST(HaskellExtractorDepth, DeepNestingGivesAResultWithoutOverflow) {
  using testing::kDeepNesting;
  using testing::repeat;
  // The grammar gives up on brackets a few hundred levels deep (the whole text
  // becomes an error); the result is then just empty.
  for (const char* open : {"(", "["}) {
    SCOPED_TRACE(open);
    EXPECT_TRUE(parse_source("f = " + repeat(open, kDeepNesting), SourceLanguage::Haskell, testing::kStepsOnly).has_value());
    EXPECT_TRUE(parse_source(testing::nested("f = ", open, ")", ""), SourceLanguage::Haskell, testing::kStepsOnly).has_value());
  }
  // Chains it does parse to any depth.
  const std::string lambdas = "f = " + repeat("\\x -> ", kDeepNesting) + "x";
  const ParsedFile function = parse_ok(lambdas, SourceLanguage::Haskell);
  ASSERT_EQ(function.symbols.size(), 1u);
  EXPECT_EQ(function.symbols[0].name, "f");
  EXPECT_EQ(function.symbols[0].signature, lambdas);
  // An infix constructor has no constructor node, so the search for one goes
  // all the way down its operand.
  const ParsedFile data = parse_ok(
      "data T = (" + repeat("Int -> ", kDeepNesting) + "Int) :+ Int", SourceLanguage::Haskell);
  ASSERT_EQ(data.symbols.size(), 1u);
  EXPECT_EQ(data.symbols[0].name, "T");
  EXPECT_TRUE(data.symbols[0].children.empty());
}

}  // namespace
}  // namespace qel::ast
