// receive/run.h - one receive, start to end.
#pragma once

#include "receive/options.h"

namespace tolva::receive {

// Never raises: every failure ends in result.
void run(const tolva_receive_options &options, tolva_receive_result &result);

}  // namespace tolva::receive
