/*
 * Stores DNS providers together with their credentials, and tests, deletes and migrates them.
 * Create and Update look up the provider type and branch on its credential form, one path for a
 * single token and one for an access ID with a secret. Both paths check what they can before
 * opening a transaction, then write the encoded credential and the provider row inside it, so that
 * the row does not point at a credential that was not saved. An update that changes a credential
 * saves it under a new ID, repoints the row and only then drops the old credential if nothing else
 * refers to it. Plaintext copies made here are mostly held under wipe guards that clear them on
 * scope exit.
 */
#include "service/provider/service.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "apperror/apperror.hpp"
#include "domain/provider/credentials.hpp"
#include "domain/provider/provider_config.hpp"
#include "platform/core/crypto.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/strings.hpp"
#include "platform/core/try.hpp"
#include "upstream/dns/registry.hpp"

namespace brivel::provider::service {

namespace {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;
using repository::DNSProvider;

constexpr std::string_view kEmptyConfig = "{}";
// Sources and providers can refer to the same credential, so both tables are counted; one bound ID
// serves both subqueries. One source and one provider on the same credential give 2, and 0 means
// that nothing refers to it.
constexpr std::string_view kCountCredentialReferences =
    "SELECT (SELECT COUNT(*) FROM sources WHERE credential_id = ?1) + "
    "(SELECT COUNT(*) FROM dns_providers WHERE credential_id = ?1)";

Error Validation(std::string message) {
  return apperror::New(apperror::kValidation, std::move(message));
}
// Takes an error from a lower layer as the cause, so a failed domain check reaches the caller as a
// validation error.
Error Validation(const Error& cause) { return apperror::New(apperror::kValidation, cause); }

// An unknown type gives false just as a token type does, so callers need no separate check for it.
bool IsKeySecretType(std::string_view type) {
  const ProviderDescriptor* row = FindProviderType(type);
  return row != nullptr && row->credential_form == CredentialForm::kAccessIdAndSecret;
}

// Returns an owned copy, so a secret trimmed with it can be wiped later without touching the
// request.
std::string Trimmed(std::string_view text) { return std::string(platform::TrimSpace(text)); }

// The contact e-mail of a create or an update, trimmed. Empty means none; any
// other must be valid and for a type that takes one.
Result<std::string> CheckedContactEmail(std::string_view type, std::string_view given) {
  std::string email = Trimmed(given);
  // Blank input returns before the type check, so "  " is accepted even for a type that takes no
  // contact e-mail, while a non-blank one is refused there.
  if (email.empty()) return email;
  if (!TakesContactEmail(type)) {
    return Fail(Validation("contact e-mail is only supported by dnspod providers"));
  }
  if (Status valid = ValidateContactEmail(email); !valid) return Fail(Validation(valid.error()));
  return email;
}

View ViewOf(const DNSProvider& row) {
  // A config that cannot be read shows no e-mail rather than hiding the
  // provider; the factory refuses to build its adapter and says why.
  auto config = DecodeProviderConfig(row.config);
  return View{.id = row.id,
              .name = row.name,
              .type = row.type,
              .enabled = row.enabled,
              .credential_configured = !row.credential_id.empty(),
              .contact_email = config ? std::move(config->contact_email) : std::string()};
}

// Uses the steady clock, so a change of the system time during a test does not distort the logged
// duration.
std::int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// The stored plaintext as text; the caller wipes the buffer.
std::string_view AsText(const platform::Bytes& bytes) {
  // The view borrows the buffer, so it must not be used after the buffer is wiped or destroyed.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Result<std::shared_ptr<Manager>> Manager::New(std::shared_ptr<factory::ProviderFactory> factory,
                                              std::shared_ptr<credential::Store> credentials,
                                              std::shared_ptr<repository::ProviderStore> providers,
                                              std::shared_ptr<repository::ZoneStore> zones,
                                              const platform::Env& env, platform::Logger logger) {
  // The factory is left out of this check: a manager can be built without one, and Test then fails
  // with its own error.
  if (!providers || !credentials || !zones) {
    return Fail("provider manager dependencies are missing");
  }
  return std::shared_ptr<Manager>(new Manager(std::move(factory), std::move(credentials),
                                              std::move(providers), std::move(zones), env,
                                              std::move(logger)));
}

// The type's credential form picks the path: a token type uses only the name, secret and enabled
// flag, while a key/secret type uses the whole request.
Result<View> Manager::Create(const Context& ctx, const CreateRequest& request) const {
  const ProviderDescriptor* type = FindProviderType(request.type);
  if (type == nullptr) return Fail(Validation("unsupported DNS provider type"));
  if (type->credential_form == CredentialForm::kToken) {
    // Checked only so that an unsuitable e-mail is refused; CreateToken takes no e-mail and stores
    // an empty config.
    if (auto email = CheckedContactEmail(type->key, request.contact_email); !email) {
      return Fail(email.error());
    }
    return CreateToken(ctx, type->key, request.name, request.secret, request.enabled);
  }
  return CreateKeySecret(ctx, request.name, request.type, request.access_id, request.secret,
                         request.domain, request.record_prefix, request.contact_email,
                         request.enabled);
}

Result<View> Manager::CreateCloudflare(const Context& ctx, std::string_view name,
                                       std::string_view token, bool enabled) const {
  return CreateToken(ctx, KnownType("cloudflare").key, name, token, enabled);
}

Result<View> Manager::CreateToken(const Context& ctx, std::string_view type,
                                  std::string_view name_in, std::string_view token_in,
                                  bool enabled) const {
  const std::string name = Trimmed(name_in);
  std::string token = Trimmed(token_in);
  // Set up before the check below, so the token copy is wiped on the early return as well as on
  // success.
  const platform::ZeroOnExit wipe_token(token);
  if (name.empty() || token.empty()) {
    return Fail(Validation("provider name and API token are required"));
  }
  // Both IDs are drawn before the transaction, because the credential must be saved under the very
  // ID that the row carries.
  DNSProvider row{.id = env_.NewID(),
                  .name = name,
                  .type = std::string(type),
                  .credential_id = env_.NewID(),
                  .config = std::string(kEmptyConfig),
                  .enabled = enabled};
  // A token has no access ID, so the first part of the credential stays empty.
  std::string blob = EncodeCredentials("", token);
  const platform::ZeroOnExit wipe_blob(blob);
  Status saved = providers_->Transaction(ctx, [&](database::Transaction& tx) -> Status {
    if (Status st = credentials_->Save(ctx, tx, row.credential_id, std::string_view(blob)); !st) {
      return Fail(st.error().Wrap("save provider credential"));
    }
    return providers_->Create(ctx, tx, row);
  });
  if (!saved) return Fail(saved.error());
  // Built from the row just written, without reading it back.
  return ViewOf(row);
}

// Creates a key/secret provider and, for a type that requires one, its first zone. The e-mail and
// the zone are checked before the transaction starts, so a bad domain is refused before anything
// is written.
Result<View> Manager::CreateKeySecret(const Context& ctx, std::string_view name_in,
                                      std::string_view type, std::string_view access_id_in,
                                      std::string_view secret_in, std::string_view domain_in,
                                      std::string_view prefix_in, std::string_view contact_email_in,
                                      bool enabled) const {
  const std::string name = Trimmed(name_in);
  const std::string access_id = Trimmed(access_id_in);
  std::string secret = Trimmed(secret_in);
  const platform::ZeroOnExit wipe_secret(secret);
  const std::string domain = Trimmed(domain_in);
  const std::string prefix = Trimmed(prefix_in);
  if (name.empty() || access_id.empty() || secret.empty()) {
    return Fail(Validation("provider name, ID, and secret are required"));
  }
  if (!IsKeySecretType(type)) return Fail(Validation("unsupported DNS provider type"));
  auto contact_email = CheckedContactEmail(type, contact_email_in);
  if (!contact_email) return Fail(contact_email.error());
  DNSProvider row{.id = env_.NewID(),
                  .name = name,
                  .type = std::string(type),
                  .credential_id = env_.NewID(),
                  .config = EncodeProviderConfig({.contact_email = std::move(*contact_email)}),
                  .enabled = enabled};
  std::string blob = EncodeCredentials(access_id, secret);
  const platform::ZeroOnExit wipe_blob(blob);

  // Stays empty for a type that needs no zone; the domain and record prefix are then ignored, even
  // when they were given.
  std::optional<dnszone::Zone> zone;
  if (RequiresZone(type)) {
    if (domain.empty()) return Fail(Validation("provider domain is required"));
    // The zone refers to the provider by the ID drawn above, although the provider row is not
    // stored yet.
    auto normalized = dnszone::Normalize(dnszone::Zone{.id = env_.NewID(),
                                                       .provider_id = row.id,
                                                       .name = domain,
                                                       .record_prefix = prefix,
                                                       .default_ttl = 0,
                                                       .enabled = true});
    if (!normalized) return Fail(Validation(normalized.error()));
    // Validation runs on the normalized zone, which is also the form that gets stored.
    if (Status st = normalized->Validate(); !st) return Fail(Validation(st.error()));
    zone = std::move(*normalized);
  }

  Status saved = providers_->Transaction(ctx, [&](database::Transaction& tx) -> Status {
    if (Status st = credentials_->Save(ctx, tx, row.credential_id, std::string_view(blob)); !st) {
      return Fail(st.error().Wrap("save provider credential"));
    }
    // The credential goes first, then the provider row that names it, then the zone that names the
    // provider; each write refers only to something already written.
    if (Status st = providers_->Create(ctx, tx, row); !st) return st;
    if (zone) return zones_->CreateTx(ctx, &tx, *zone);
    return Ok();
  });
  if (!saved) return Fail(saved.error());
  View view = ViewOf(row);
  // Set only when a zone was created along with the provider, so the caller can tell the two cases
  // apart.
  if (zone) view.created_zone = dnszone::service::ViewOf(*zone);
  return view;
}

Result<std::vector<View>> Manager::List(const Context& ctx) const {
  BRIVEL_TRY(auto rows, providers_->List(ctx));
  std::vector<View> views;
  views.reserve(rows.size());
  for (const DNSProvider& row : rows) views.push_back(ViewOf(row));
  return views;
}

Result<View> Manager::Get(const Context& ctx, std::string_view id) const {
  BRIVEL_TRY(auto row, providers_->Get(ctx, id));
  return ViewOf(row);
}

// Reads the row only to learn its type and choose the path. The chosen method reads it again
// inside its transaction and checks the type once more, so the row read here is never written
// back.
Result<View> Manager::Update(const Context& ctx, std::string_view id,
                             const UpdateRequest& request) const {
  // A field counts as given when it is present, even if its value is blank; blank values are
  // judged further down.
  if (!request.name && !request.access_id && !request.secret && !request.enabled &&
      !request.contact_email) {
    return Fail(Validation("provider update must include at least one field"));
  }
  BRIVEL_TRY(auto row, providers_->Get(ctx, id));
  const ProviderDescriptor* type = FindProviderType(row.type);
  if (type != nullptr && type->credential_form == CredentialForm::kToken) {
    // Presence alone is refused here, so even an empty access ID is an error for a token provider.
    if (request.access_id) {
      return Fail(Validation(fmt::format("{} providers do not take an access ID", type->key)));
    }
    if (request.contact_email) {
      if (auto email = CheckedContactEmail(row.type, *request.contact_email); !email) {
        return Fail(email.error());
      }
    }
    // The contact e-mail is not passed on. A request holding nothing but a blank e-mail passes the
    // checks above and is then refused by UpdateToken, which sees no field at all.
    return UpdateToken(ctx, type->key, id, request.name, request.secret, request.enabled);
  }
  if (IsKeySecretType(row.type)) return UpdateKeySecret(ctx, id, request);
  // Reached when the stored type is unknown or has neither of the two credential forms.
  return Fail(apperror::New(apperror::kConflict, "DNS provider adapter is not available"));
}

// Changes a token provider; an absent field keeps its stored value. The token is checked and
// encoded before the transaction, and everything that depends on the stored row happens inside it.
Result<View> Manager::UpdateToken(const Context& ctx, std::string_view type, std::string_view id,
                                  const std::optional<std::string>& name,
                                  const std::optional<std::string>& token_in,
                                  std::optional<bool> enabled) const {
  if (!name && !token_in && !enabled) {
    return Fail(Validation("provider update must include at least one field"));
  }
  std::string blob;
  // The blob and its guard live outside the branch below, because the transaction still needs the
  // blob after the plain token has been wiped.
  const platform::ZeroOnExit wipe_blob(blob);
  if (token_in) {
    std::string token = Trimmed(*token_in);
    const platform::ZeroOnExit wipe_token(token);
    if (token.empty()) return Fail(Validation("provider API token must not be empty"));
    blob = EncodeCredentials("", token);
  }
  DNSProvider updated;
  Status done = providers_->Transaction(ctx, [&](database::Transaction& tx) -> Status {
    BRIVEL_TRY(auto row, providers_->GetTx(ctx, &tx, id));
    // The type was chosen from an earlier read outside this transaction, so it is compared again
    // with the row about to be changed.
    if (row.type != type) {
      return Fail(
          apperror::New(apperror::kConflict, fmt::format("provider is not a {} provider", type)));
    }
    if (name) {
      std::string trimmed = Trimmed(*name);
      if (trimmed.empty()) return Fail(Validation("provider name must not be empty"));
      row.name = std::move(trimmed);
    }
    // Tests presence, not value: a given false disables the provider, while an absent flag leaves
    // it alone.
    if (enabled) row.enabled = *enabled;
    // Token providers keep nothing in the config, so every update resets it, whatever it held.
    row.config = std::string(kEmptyConfig);
    // Kept before the row is pointed at a new credential; afterwards the row no longer knows the
    // old ID.
    const std::string old_credential = row.credential_id;
    if (token_in) {
      row.credential_id = env_.NewID();
      if (Status st = credentials_->Save(ctx, tx, row.credential_id, std::string_view(blob)); !st) {
        return Fail(st.error().Wrap("save provider credential"));
      }
    }
    // Must come before the cleanup below, which counts references in the table: while the stored
    // row still named the old credential, the count would not reach 0 and the credential would
    // stay.
    if (Status st = providers_->Update(ctx, tx, row); !st) return st;
    if (token_in) {
      if (Status st = DeleteUnusedCredential(ctx, tx, old_credential); !st) return st;
    }
    updated = std::move(row);
    return Ok();
  });
  if (!done) return Fail(done.error());
  return ViewOf(updated);
}

// Changes a key/secret provider. A row without a credential either stays without one or gets a
// complete first one; for a row with a credential, the given parts are merged over the stored
// ones. Every successful path writes the row once and copies it to the result.
Result<View> Manager::UpdateKeySecret(const Context& ctx, std::string_view id,
                                      const UpdateRequest& request) const {
  if (!request.name && !request.access_id && !request.secret && !request.enabled &&
      !request.contact_email) {
    return Fail(Validation("provider update must include at least one field"));
  }
  std::string given_secret = request.secret ? Trimmed(*request.secret) : std::string();
  const platform::ZeroOnExit wipe_given(given_secret);
  // An absent secret means "keep the stored one", but a given blank one is an error, so a secret
  // cannot be cleared by accident.
  if (request.secret && given_secret.empty()) {
    return Fail(Validation("provider secret must not be empty"));
  }
  DNSProvider updated;
  Status done = providers_->Transaction(ctx, [&](database::Transaction& tx) -> Status {
    auto row = providers_->GetTx(ctx, &tx, id);
    if (!row) return Fail(row.error());
    if (!IsKeySecretType(row->type)) {
      return Fail(apperror::New(apperror::kConflict, "provider is not a key/secret provider"));
    }
    if (request.name) {
      std::string trimmed = Trimmed(*request.name);
      if (trimmed.empty()) return Fail(Validation("provider name must not be empty"));
      row->name = std::move(trimmed);
    }
    if (request.enabled) row->enabled = *request.enabled;
    // Decoded even when the e-mail does not change, because the config is rebuilt from it; an
    // unreadable config fails the update before anything is written.
    auto config = DecodeProviderConfig(row->config);
    if (!config) return Fail(Validation(config.error()));
    if (request.contact_email) {
      // A blank e-mail passes this check as empty and so removes the stored one.
      BRIVEL_TRY(auto email, CheckedContactEmail(row->type, *request.contact_email));
      config->contact_email = std::move(email);
    }
    // Every write of the row drops a legacy access ID from the config (the
    // credential is, or becomes, versioned and holds it) and keeps the
    // contact e-mail.
    const std::string clean_config = EncodeProviderConfig({.contact_email = config->contact_email});
    const std::string old_credential = row->credential_id;

    // Writes the versioned credential under a new ID and points the row at it.
    const auto replace = [&](std::string_view access_id, std::string_view secret) -> Status {
      // Saves the credential, updates the row, then cleans up, in that order, so the old
      // credential is no longer named by this row when references are counted. The row's config is
      // replaced only here, so callers must read the legacy access ID from it beforehand.
      std::string blob = EncodeCredentials(access_id, secret);
      const platform::ZeroOnExit wipe_blob(blob);
      row->credential_id = env_.NewID();
      if (Status st = credentials_->Save(ctx, tx, row->credential_id, std::string_view(blob));
          !st) {
        return Fail(st.error().Wrap("save provider credential"));
      }
      row->config = clean_config;
      if (Status st = providers_->Update(ctx, tx, *row); !st) return st;
      return DeleteUnusedCredential(ctx, tx, old_credential);
    };

    // With no stored credential there is no secret to fall back on, so a first credential needs
    // one in the request. The access ID may instead come from the config: a secret alone is enough
    // if the config holds an ID, but an access ID alone is refused.
    if (old_credential.empty()) {
      if (!request.access_id && !request.secret) {
        row->config = clean_config;
        if (Status st = providers_->Update(ctx, tx, *row); !st) return st;
        updated = std::move(*row);
        return Ok();
      }
      std::string access_id;
      if (request.access_id) {
        access_id = Trimmed(*request.access_id);
      } else {
        auto legacy = LegacyAccessIDFromConfig(row->config);
        if (!legacy) return Fail(Validation(legacy.error()));
        access_id = *legacy;
      }
      if (!request.secret || access_id.empty() || given_secret.empty()) {
        return Fail(Validation("provider access ID and secret must not be empty"));
      }
      if (Status st = replace(access_id, given_secret); !st) return st;
      updated = std::move(*row);
      return Ok();
    }

    // Loaded in the same transaction that may replace it, so the merge below starts from the
    // credential this row names now.
    BRIVEL_TRY(auto loaded, credentials_->LoadTx(ctx, &tx, old_credential),
               "load provider credential");
    const platform::ZeroOnExit wipe_loaded(loaded);
    auto current = ResolveCredentials(AsText(loaded), row->config);
    if (!current) return Fail(Validation(current.error()));
    std::string access_id = current->access_id;
    std::string secret = current->secret;
    const platform::ZeroOnExit wipe_secret(secret);
    // Each given part replaces the stored one and the other is kept: a request with only a new
    // secret keeps the stored access ID. A blank access ID gets this far and is refused by the
    // next check.
    if (request.access_id) access_id = Trimmed(*request.access_id);
    if (request.secret) secret = given_secret;
    // The trim here only tests for blankness; a stored secret that is kept is written on with its
    // surrounding spaces.
    if (access_id.empty() || platform::TrimSpace(secret).empty()) {
      return Fail(Validation("provider access ID and secret must not be empty"));
    }
    auto config_id = LegacyAccessIDFromConfig(row->config);
    if (!config_id) return Fail(Validation(config_id.error()));
    // The credential is rewritten when a part was given, when it is still unversioned, or when the
    // config still holds an access ID. Renaming a provider with a versioned credential and no ID
    // in its config meets none of these, so the credential ID stays; the same rename on an
    // unversioned one saves a new credential and drops the old one if unused.
    if (request.access_id || request.secret || !current->versioned || !config_id->empty()) {
      if (Status st = replace(access_id, secret); !st) return st;
    } else {
      row->config = clean_config;
      if (Status st = providers_->Update(ctx, tx, *row); !st) return st;
    }
    updated = std::move(*row);
    return Ok();
  });
  if (!done) return Fail(done.error());
  return ViewOf(updated);
}

// Deletes a credential once nothing refers to it. Callers must first update or delete the row that
// named it, in the same transaction, or that row is still counted. An empty ID is accepted, since
// a provider may have no credential.
Status Manager::DeleteUnusedCredential(const Context& ctx, database::Transaction& tx,
                                       std::string_view credential_id) const {
  if (credential_id.empty()) return Ok();
  BRIVEL_TRY(auto counted, tx.QueryOne(ctx, kCountCredentialReferences, {credential_id}),
             "count credential references");
  // A source or another provider still uses the credential, so it stays and the caller's change
  // goes on as a success.
  if (counted.Int64(0) != 0) return Ok();
  return credentials_->DeleteTx(ctx, &tx, credential_id);
}

// Tests the connection by listing the records of a zone bound to the provider. The first enabled
// zone wins, otherwise the first bound one: with a disabled zone listed before an enabled one, the
// enabled one is used.
Status Manager::TestThroughBoundZone(const Context& ctx, provider::Provider& adapter,
                                     std::string_view provider_id) const {
  std::optional<dnszone::Zone> chosen;
  // A failed listing leaves no zone chosen and so ends in the same validation error as a provider
  // without zones.
  if (auto zones = zones_->List(ctx)) {
    for (const dnszone::Zone& zone : *zones) {
      if (zone.provider_id != provider_id) continue;
      if (zone.enabled) {
        chosen = zone;
        break;
      }
      if (!chosen) chosen = zone;
    }
  }
  if (!chosen) return Fail(apperror::New(apperror::kValidation, ConnectionTestRequiresZone()));
  // The records themselves are dropped; being able to list them is the whole test.
  auto records = adapter.ListRecords(ctx, chosen->name);
  if (!records) return Fail(records.error());
  return Ok();
}

// Asks the adapter to test itself and falls back to a bound zone if it cannot do so without one. A
// provider that cannot be read fails before the start is logged; each later failure goes through
// one helper that logs it with its duration.
Status Manager::Test(const Context& ctx, std::string_view id) const {
  BRIVEL_TRY(auto row, providers_->Get(ctx, id));
  const auto start = std::chrono::steady_clock::now();
  logger_.Debug(
      "provider connection test started",
      {{"provider_id", row.id}, {"provider_type", row.type}, {"operation", "provider.test"}});
  const auto failed = [&](const Error& err) -> Status {
    logger_.Error("provider connection test failed", {{"provider_id", row.id},
                                                      {"provider_type", row.type},
                                                      {"operation", "provider.test"},
                                                      {"duration_ms", ElapsedMs(start)},
                                                      {"error", err}});
    return Fail(err);
  };
  if (!factory_) return failed(Error("DNS provider factory is not configured"));
  auto adapter = factory_->Provider(ctx, row.id);
  if (!adapter) return failed(adapter.error());
  Status tested = (*adapter)->TestConnection(ctx);
  // Only this one error leads to the fallback, whose outcome then replaces the first; any other
  // failure, such as a refused credential, is reported as it is.
  if (!tested && tested.error().Is(ConnectionTestRequiresZone())) {
    tested = TestThroughBoundZone(ctx, **adapter, row.id);
  }
  if (!tested) return failed(tested.error());
  logger_.Debug("provider connection test succeeded", {{"provider_id", row.id},
                                                       {"provider_type", row.type},
                                                       {"operation", "provider.test"},
                                                       {"duration_ms", ElapsedMs(start)}});
  return Ok();
}

Status Manager::Delete(const Context& ctx, std::string_view id_in) const {
  const std::string id = Trimmed(id_in);
  if (id.empty()) return Fail(Validation("provider ID must not be empty"));
  return providers_->Transaction(ctx, [&](database::Transaction& tx) -> Status {
    // Read before the delete because the credential ID is needed afterwards; it also makes a
    // failed read end the operation before anything is deleted.
    BRIVEL_TRY(auto row, providers_->GetTx(ctx, &tx, id));
    if (Status st = providers_->DeleteTx(ctx, &tx, id); !st) return st;
    return DeleteUnusedCredential(ctx, tx, row.credential_id);
  });
}

Result<repository::ProviderDeletePlan> Manager::DeletePreview(const Context& ctx,
                                                              std::string_view id_in) const {
  // Trimmed just as in DeleteCascade, so the preview and the delete look at the same provider for
  // the same input.
  const std::string id = Trimmed(id_in);
  if (id.empty()) return Fail(Validation("provider ID must not be empty"));
  return providers_->DeleteProviderPlan(ctx, id);
}

Status Manager::DeleteCascade(const Context& ctx, std::string_view id_in) const {
  const std::string id = Trimmed(id_in);
  if (id.empty()) return Fail(Validation("provider ID must not be empty"));
  logger_.Debug("provider cascade delete started",
                {{"provider_id", id}, {"operation", "provider.cascade_delete"}});
  return providers_->Transaction(ctx, [&](database::Transaction& tx) -> Status {
    BRIVEL_TRY(auto row, providers_->GetTx(ctx, &tx, id));
    if (Status st = providers_->DeleteProviderCascade(ctx, &tx, id); !st) return st;
    // Counted after the cascade, so rows that it removed no longer keep the credential alive.
    return DeleteUnusedCredential(ctx, tx, row.credential_id);
  });
}

// Brings one provider to the versioned credential form and moves an access ID out of its config.
// Both changes share one transaction, because the ID would be lost if the config were cleared
// without the credential being saved.
Status Manager::MigrateOne(const Context& ctx, std::string_view id) const {
  return providers_->Transaction(ctx, [&](database::Transaction& tx) -> Status {
    BRIVEL_TRY(auto row, providers_->GetTx(ctx, &tx, id));
    BRIVEL_TRY(auto loaded, credentials_->LoadTx(ctx, &tx, row.credential_id),
               "load provider credential");
    const platform::ZeroOnExit wipe_loaded(loaded);
    auto decoded = DecodeCredentials(AsText(loaded));
    if (!decoded) return Fail(Validation(decoded.error()));
    auto config_id = LegacyAccessIDFromConfig(row.config);
    if (!config_id) return Fail(Validation(config_id.error()));
    // Nothing is left to move, so running the migration again leaves an already migrated provider
    // untouched.
    if (decoded->versioned && config_id->empty()) return Ok();

    // The config's ID is the fallback; a versioned credential with its own ID wins. With A1 in the
    // config and B2 in a versioned credential, B2 is kept; with an unversioned credential, A1 is
    // used.
    std::string access_id = *config_id;
    if (decoded->versioned && !decoded->access_id.empty()) access_id = decoded->access_id;
    // An unversioned credential is the bare secret, so its whole text is taken.
    std::string secret = decoded->versioned ? decoded->secret : std::string(AsText(loaded));
    const platform::ZeroOnExit wipe_secret(secret);
    std::string blob = EncodeCredentials(access_id, secret);
    const platform::ZeroOnExit wipe_blob(blob);
    // Saved under the same ID, unlike in an update, so other rows naming this credential need no
    // change and no cleanup follows.
    if (Status st = credentials_->Save(ctx, tx, row.credential_id, std::string_view(blob)); !st) {
      return Fail(st.error().Wrap("save provider credential"));
    }
    // The access ID now lives in the credential; the contact e-mail stays.
    auto config = DecodeProviderConfig(row.config);
    if (!config) return Fail(Validation(config.error()));
    row.config = EncodeProviderConfig({.contact_email = std::move(config->contact_email)});
    return providers_->Update(ctx, tx, row);
  });
}

// Migrates providers one by one, each in its own transaction, and stops at the first failure.
// Providers migrated before it stay so, and a later run passes over them and goes on from there.
Status Manager::MigrateCredentials(const Context& ctx) const {
  BRIVEL_TRY(auto rows, providers_->List(ctx));
  for (const DNSProvider& row : rows) {
    // A provider without a credential has nothing to load or convert.
    if (row.credential_id.empty()) continue;
    if (Status st = MigrateOne(ctx, row.id); !st) {
      // Names the provider in the error, since the caller passed no ID and could not otherwise
      // tell which one stopped the run.
      return Fail(
          st.error().Wrap(fmt::format("migrate provider {} credential", platform::Quote(row.id))));
    }
  }
  return Ok();
}

}  // namespace brivel::provider::service
