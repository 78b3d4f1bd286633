// tolva key new NAME: an Ed25519 key pair for signing distributions,
// NAME.key (private, mode 0600) and NAME.pub. Existing files are never
// overwritten.
#include <cstdio>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>
#include <tolva/signature.h>

#include "common.h"

namespace tolva_cli {
namespace {

struct KeyNewArgs {
  std::string name;
};
// NAME is bound to this object by reference in add_key_new, filled while main parses the command
// line, and read afterwards by run_key_new, so it lives at namespace scope rather than inside
// either function.
KeyNewArgs key_args;

struct KeyFree {
  void operator()(tolva_sig_key *k) const noexcept { tolva_sig_key_free(k); }
};

int key_new(const KeyNewArgs &args) {
  tolva_sig_error err{};
  tolva_sig_key *made = nullptr;
  if (tolva_sig_key_generate(&made, &err) != TOLVA_SIG_OK) throw Failure(err.text);
  // Ownership is taken straight after generation, so the throw below still frees the key through
  // KeyFree.
  std::unique_ptr<tolva_sig_key, KeyFree> key(made);
  if (tolva_sig_key_write(key.get(), args.name.c_str(), &err) != TOLVA_SIG_OK)
    throw Failure(err.text);
  uint8_t pub[TOLVA_SIG_PUBLIC_KEY_SIZE];
  uint8_t id[TOLVA_SIG_KEY_ID_SIZE];
  char id_text[TOLVA_SIG_KEY_ID_TEXT_SIZE];
  tolva_sig_key_public(key.get(), pub);
  tolva_sig_key_id(pub, id);
  tolva_sig_key_id_text(id, id_text);
  std::printf("%s.key: private key (keep it to yourself)\n%s.pub: public key, id %s\n",
              args.name.c_str(), args.name.c_str(), id_text);
  return kOk;
}

}  // namespace

// Gives back the inner "new" command, not "key": main tests it after parsing to decide whether to
// call run_key_new.
CLI::App *add_key_new(CLI::App &app) {
  auto *key = app.add_subcommand("key", "Keys that sign distributions");
  key->require_subcommand(1);
  auto *cmd = key->add_subcommand(
      "new", "Make an Ed25519 key pair: NAME.key (private, mode 0600) and NAME.pub");
  cmd->add_option("NAME", key_args.name, "The key files' path without .key or .pub")->required();
  return cmd;
}

int run_key_new() { return key_new(key_args); }

}  // namespace tolva_cli
