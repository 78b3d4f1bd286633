// receive/ordered_source.h - two sources under one run, in order.
#pragma once

#include <memory>

#include "receive/source.h"

namespace tolva::receive {

// first reads first_table (which outlives the source: the entries it is to
// hand out, the others marked complete); then second reads the run's
// table and takes what is still missing. Each piece says which one it came
// from (first_name, second_name: static texts).
std::unique_ptr<Source> ordered_source(std::unique_ptr<Source> first, PropertiesList *first_table,
                                       const char *first_name, std::unique_ptr<Source> second,
                                       const char *second_name);

}  // namespace tolva::receive
