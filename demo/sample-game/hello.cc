// The demo's game: a real little program that prints a line and exits. The
// launcher starts games without a console, so it also appends the line to
// "hello.log" beside the game directory (its working directory), where the
// demo shows it. Like a real game it keeps what it writes outside the game
// directory, which the launcher holds to the distribution's exact content.
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#ifndef HELLO_RELEASE
#define HELLO_RELEASE "1.0"
#endif

int main(int argc, char** argv) {
  std::string line = "Hello from the sample game, release " HELLO_RELEASE;
  for (int i = 1; i < argc; ++i) line += std::string(i == 1 ? " with arguments: " : " ") + argv[i];
  std::puts(line.c_str());
  std::ofstream("../hello.log", std::ios::app) << line << '\n';
  return 0;
}
