/*
 * Points descriptor 1 at an unlinked temporary file while a capture runs; finish, called directly
 * or by the destructor, restores the descriptor and returns the text.
 */
#include "in_process.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

using intercom::console::flushOutput;

CaptureStdout::CaptureStdout() {
  // Text buffered earlier must reach the real output, not the file.
  flushOutput();
  std::fflush(stdout);
  saved_ = dup(1);
  char path[] = "/tmp/intercom-capture-XXXXXX";
  file_ = mkstemp(path);
  unlink(path);
  dup2(file_, 1);
}

std::string CaptureStdout::finish() {
  // A second call returns an empty string and closes nothing twice.
  if (done_) return {};
  done_ = true;
  flushOutput();
  std::fflush(stdout);
  dup2(saved_, 1);
  close(saved_);
  std::string text;
  lseek(file_, 0, SEEK_SET);
  char buffer[65536];
  ssize_t n;
  while ((n = read(file_, buffer, sizeof buffer)) > 0)
    text.append(buffer, size_t(n));
  close(file_);
  return text;
}

CaptureStdout::~CaptureStdout() { finish(); }
