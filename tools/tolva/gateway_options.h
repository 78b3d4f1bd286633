// The faults a command line asks for, checked.
#pragma once

#include "gateway.h"
#include "gateway_session.h"

namespace tolva_cli {

gateway::Faults parse_faults(const GatewayArgs &args);

}  // namespace tolva_cli
