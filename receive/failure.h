// receive/failure.h - a failure of the run, with the class it ends in.
#pragma once

#include <stdexcept>
#include <string>

#include <tolva/receive.h>

namespace tolva::receive {

class Failure : public std::runtime_error {
 public:
  enum Class {
    kInterrupted = TOLVA_RECEIVE_INTERRUPTED,
    kPermanent = TOLVA_RECEIVE_PERMANENT,
  };
  Failure(Class c, const std::string &text) : std::runtime_error(text), class_(c) {}
  Class klass() const { return class_; }

 private:
  Class class_;
};

// A failure about the segment whose data was to come next, which the source
// cannot name: the run puts the segment in front of the text.
class NextSegmentFailure : public Failure {
 public:
  using Failure::Failure;
};

// A permanent failure naming a system call's errno.
[[noreturn]] void fail_errno(const std::string &what, const std::string &path);

}  // namespace tolva::receive
