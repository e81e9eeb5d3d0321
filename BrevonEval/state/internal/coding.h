#pragma once

#include "support/json/records.h"

// The nested-record decoding helpers of support/json, under the names the state records use.
namespace brevon::state::internal {

using json::Json;
using json::optionalRecord;
using json::requiredRecord;
using json::requiredRecordArray;
using json::requireObject;
using json::within;

}  // namespace brevon::state::internal
