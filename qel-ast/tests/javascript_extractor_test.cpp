// JavaScript (JSX included): classes, functions, constants and imports.
#include "support.hpp"

namespace qel::ast {
namespace {

using testing::OutlineCase;
using testing::outline;
using testing::parse_ok;

class JavaScriptExtractor : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(JavaScriptExtractor, Outline) {
  EXPECT_EQ(outline(parse_ok(GetParam().source, SourceLanguage::JavaScript)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, JavaScriptExtractor, ::testing::Values(
    OutlineCase{"FunctionWithDoc",
        "/** Adds. */\nfunction f(a, b) { return a + b; }",
        "Function f [function f(a, b)] doc=[/** Adds. */]\n"},
    OutlineCase{"ExportedFunctionHasNoDoc",
        "/** G. */\nexport function g() {}", "Function g [function g()]\n"},
    OutlineCase{"ArrowConst", "const add = (a, b) => a + b;",
        "Function add [const add = (a, b) => a + b;]\n"},
    OutlineCase{"FunctionExpressionConst", "const legacy = function () {};",
        "Function legacy [const legacy = function () {};]\n"},
    OutlineCase{"Constants",
        "const DEFAULT_PORT = 8080;\nvar OTHER_PORT = 8080;\nconst port = 8080;",
        "Variable DEFAULT_PORT [const DEFAULT_PORT = 8080;]\n"},
    OutlineCase{"CommonJsGivesNothing",
        "module.exports = { a };\nconst fs = require('fs');\nexports.b = 1;", ""},
    OutlineCase{"ClassMethodsAndFields",
        "class A extends B {\n  static create() {}\n  #hidden() {}\n  async *items() {}\n"
        "  field = 1;\n  static { init(); }\n}",
        "Class A [class A extends B]\n"
        "  Method create [static create()] parent=[A]\n"
        "  Method #hidden [#hidden()] parent=[A]\n"
        "  Method items [async *items()] parent=[A]\n"},
    OutlineCase{"ImportIsOneStatement",
        "import React, { useState } from 'react';\nimport './side-effect.js';",
        "import [import React, { useState } from 'react';]\nimport [import './side-effect.js';]\n"},
    OutlineCase{"PassedOverStatements",
        "function* gen() {}\nexport const X = 1;\nexport default () => 1;\nlet y;", ""},
    OutlineCase{"JsxParses",
        "function App() { return <main><App.Child x={1} /></main>; }",
        "Function App [function App()]\n"}),
    testing::case_name);

}  // namespace
}  // namespace qel::ast
