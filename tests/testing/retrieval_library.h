#pragma once

// Retrieval library folders for tests (demo/retrieval_library.h).

#include "demo/retrieval_library.h"

namespace brevon::testing {

using demo::deflateRaw;
using demo::IVFPQContent;
using demo::LibraryChunk;
using demo::SizedStream;
using demo::streamOfSize;
using demo::writeBM25;
using demo::writeFileBytes;
using demo::writeFullLibrary;
using demo::writeMetadata;
using demo::writeOffsets;
using demo::writeRerankerVectors;
using demo::writeTextStore;

}  // namespace brevon::testing
