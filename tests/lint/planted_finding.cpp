// Planted findings for the lint gate's own test (tests/lint/expect_finding.sh): the gate
// must fail on this file. Never built, and never in the gate's default file list.
#include <cstdio>

// bugprone-integer-division: the quotient is truncated before it becomes a double.
double halfOf(int value) {
  double half = value / 2;
  return half;
}

// readability-function-cognitive-complexity: nested branches well over the limit of 25.
int classify(int a, int b, int c) {
  int score = 0;
  for (int i = 0; i < a; ++i) {
    if (i % 2 == 0) {
      for (int j = 0; j < b; ++j) {
        if (j % 3 == 0 && i > j) {
          while (c > 0) {
            if (c % 5 == 0 || c % 7 == 0) {
              score += c;
            } else if (c % 11 == 0) {
              score -= c;
            } else {
              --score;
            }
            --c;
          }
        } else if (j % 4 == 0) {
          score *= 2;
        }
      }
    } else {
      score += i > 10 ? (i > 100 ? 3 : 2) : 1;
    }
  }
  return score;
}

int main() {
  std::printf("%f %d\n", halfOf(3), classify(3, 4, 5));
  return 0;
}
