/*
 * Finds the key a watch signs with: it asks the credential store for each contributor's item, last
 * contributor first, and the first item found becomes a SigningKey or an error, while items
 * refused for reasons other than absence are warned about and skipped. The unnamed-namespace
 * helpers shape the "WARNING: " lines on standard error, and a warning about a found item's bad
 * text is written before the matching error is returned. mismatched_key_warning then compares the
 * key's public half with the manifest's record and only returns the warning text, leaving printing
 * to the caller.
 */
#include "cmd_watch_signing_identity.h"

#include <algorithm>

#include <fmt/format.h>

#include "base64.h"
#include "console.h"
#include "error.h"
#include "platform/credential_store.h"
#include "text.h"

namespace tallowmere_cli::cmd_watch {

namespace core_error = tallowmere_core::core_error;
using tallowmere_core::CoreError;

namespace {

using tallowmere_core::text::display;
using tallowmere_core::text::escape_control;

constexpr std::size_t private_key_size = 32;
// Standard Base64 turns 32 bytes into 10 full groups of 3 bytes (40 characters) plus 2 leftover
// bytes (3 characters and one "="), so 44.
constexpr std::size_t private_key_text_size = 44;  // standard Base64 of 32 bytes, with its one "="

// The project as the other warnings of a watch start name it: its folder and its work id.
std::string project_name(const ProjectPaths& paths) {
  return fmt::format("{} ({})", display(paths.root), escape_control(paths.central_dir.filename().string()));
}

void warn_unusable(const ProjectPaths& paths, const tallowmere_core::Contributor& contributor, std::string_view reason) {
  console::err(fmt::format("WARNING: {}: the key of contributor {} cannot be used: {}", project_name(paths),
                           escape_control(contributor.contributor_id), reason));
}

// Why a key text that was read cannot be the key. What `echo` and `base64` add, a line feed, is
// the usual fault, so the text's length leads when it is not that of a key.
std::string key_text_fault(std::string_view text, const std::string& location, std::string_view decoding) {
  // For example, a key saved with a trailing line feed is 45 bytes, and the message says "holds 45
  // bytes, the last a line feed". Only a text of the right length falls through to the decoder's
  // own reason.
  if (text.size() != private_key_text_size) {
    return fmt::format("{} holds {} bytes{}, where a private key is {} characters: its {} bytes in standard Base64, "
                       "with nothing after them",
                       location, text.size(), text.ends_with('\n') ? ", the last a line feed" : "",
                       private_key_text_size, private_key_size);
  }
  return fmt::format("{} does not hold a private key in standard Base64: {}", location, decoding);
}

}  // namespace

Result<SigningIdentity> find_signing_key(const tallowmere_core::WorkManifest& manifest, const ProjectPaths& paths) {
  const auto& contributors = manifest.contributors;
  // Reverse iteration: the last contributor recorded in the manifest is tried first.
  for (auto contributor = contributors.rbegin(); contributor != contributors.rend(); ++contributor) {
    auto key_text = platform::find_generic_password(key_service, contributor->contributor_id);
    if (!key_text) {
      // Missing, unsafe or unreadable: another contributor's may be here. Only an item that is not
      // there at all (or cannot be named) goes unmentioned.
      switch (key_text.error().failure) {
        case platform::LookupFailure::NotFound:
        case platform::LookupFailure::InvalidName:
        case platform::LookupFailure::NoDataHome:
          break;
        case platform::LookupFailure::NotRegularFile:
        case platform::LookupFailure::InsecurePermissions:
        case platform::LookupFailure::TooLarge:
        case platform::LookupFailure::Io:
          warn_unusable(paths, *contributor, key_text.error().message);
          break;
      }
      // Every failed lookup, whether warned about or not, moves on to the next contributor.
      continue;
    }

    auto key_bytes = tallowmere_core::base64::decode(key_text->view());
    // A text that fails to decode and one that decodes to the wrong length both get the warning
    // here, before the key text is wiped, because key_text_fault still reads it.
    if (!key_bytes || key_bytes->size() != private_key_size) {
      const std::string decoding =
          key_bytes ? fmt::format("it decodes to {} bytes, not {}", key_bytes->size(), private_key_size)
                    : key_bytes.error();
      warn_unusable(paths, *contributor,
                    key_text_fault(key_text->view(),
                                   platform::generic_password_location(key_service, contributor->contributor_id),
                                   decoding));
    }
    // From here the text is no longer needed, so it is wiped before any of the returns below.
    key_text->wipe();
    // Unlike a failed lookup, a found item with bad text ends the search: no earlier contributor
    // is tried.
    if (!key_bytes) {
      return std::unexpected(ErrorChain(CoreError(core_error::InvalidBase64{"private key", std::move(key_bytes.error())})));
    }
    if (key_bytes->size() != private_key_size) {
      return std::unexpected(ErrorChain(CoreError(core_error::InvalidKeyMaterial{
          "private key", fmt::format("expected 32 bytes, got {}", key_bytes->size())})));
    }
    auto key = tallowmere_core::SigningKey::from_private_bytes(key_bytes->bytes());
    // The decoded bytes are wiped whether or not the key could be made from them.
    key_bytes->wipe();
    if (!key) {
      return std::unexpected(ErrorChain(CoreError(core_error::InvalidKeyMaterial{"private key", std::move(key.error())})));
    }
    return SigningIdentity{*contributor, std::move(*key),
                           platform::generic_password_location(key_service, contributor->contributor_id)};
  }
  // Reached only when no contributor's lookup succeeded; with an empty contributor list the count
  // is 0.
  return std::unexpected(ErrorChain(fmt::format(
      "no signing key found in OS secure storage for any of this project's {} recorded contributor(s). This usually "
      "means this project was initialized on a different device or user account, or the key was deleted without "
      "running `tallowmere de-init`. If the key is unrecoverable, see `tallowmere recover-identity`.",
      contributors.size())));
}

std::optional<std::string> mismatched_key_warning(const SigningIdentity& identity, const ProjectPaths& paths) {
  const std::string& recorded_text = identity.contributor.public_key;
  const auto recorded = tallowmere_core::base64::decode(recorded_text);
  const auto derived = identity.key.public_key();
  const char* problem = nullptr;
  // The size is checked against the derived public key first, so the byte comparison below never
  // reads past the decoded text.
  if (!recorded || recorded->size() != derived.size()) {
    problem = "cannot be checked, since the manifest's public key for this contributor is not standard Base64 of 32 "
              "bytes";
  } else if (!std::equal(derived.begin(), derived.end(), recorded->data())) {
    problem = "does not match the public key that the manifest records for this contributor";
  } else {
    // A match gives no warning.
    return std::nullopt;
  }
  return fmt::format(
      "WARNING: {}: the signing key of contributor {}, from {}, {}; entries signed with it will not verify with the "
      "manifest's key",
      project_name(paths), escape_control(identity.contributor.contributor_id), identity.key_location, problem);
}

}  // namespace tallowmere_cli::cmd_watch
