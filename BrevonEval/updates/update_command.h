#pragma once

// The publisher's "update" command group: sign a release entry, verify one, and write a one-release feed.
// It reads only the command line and the files it is given and prints to standard output.

#include <filesystem>
#include <iosfwd>

#include "BrevonEval/cli/command.h"
#include "support/crypto/ed25519.h"

namespace CLI {
class App;
}

namespace brevon::updates {

// Adds "update" with the subcommands sign, verify and appcast to `root`; their results go to `out`.
// Validation failures are thrown as CLI::ValidationError (exit 64); failures to read a file, decode JSON
// or make a key keep their own errors (exit 1).
CLI::App* addUpdateCommand(CLI::App& root, cli::CommandRun& run, std::ostream& out);

// The private key of a key file: the text, trimmed of blanks and line ends at both ends, as hexDecode gives
// it. Throws files::FileError when the file cannot be read, CLI::ValidationError "Private key must be 32
// bytes of hex." when the text does not give exactly 32 bytes, crypto::KeyError when the key is refused.
crypto::Ed25519PrivateKey loadSigningPrivateKey(const std::filesystem::path& path);

}  // namespace brevon::updates
