// Integer arithmetic of $((...)) over 64-bit signed values.
#pragma once

inline constexpr int arith_ok = 0;
inline constexpr int arith_syntax = 1;
inline constexpr int arith_div_zero = 2;

// Operand nesting (parentheses and unary operators) that the evaluator
// follows before it reports a syntax error.
inline constexpr int max_arith_nesting = 1000;

// Evaluates the whole text; *error is set to arith_syntax (also for text
// left over after the expression) or arith_div_zero, and the value is then 0.
long arith_eval(const char *text, int *error);
