// quarnel doctor: a report on the set-up. It succeeds whatever the probes find.
#include "commands.h"
#include "output.h"
#include "quarnel/sdk/signer.h"
#include "quarnel/sdk/types.h"

namespace quarnel::cli {
namespace {

struct DoctorReport {
  std::string baseUrl;
  std::string profile;
  Result<std::vector<ServiceSummary>> catalog;
  Result<SignerStatus> signer;
  Result<KeyringLocation> keyring;
};

// A generic object: keys in byte order, only those that apply.
void writeJson(JsonWriter& w, const DoctorReport& r) {
  w.beginObject();
  w.key("baseUrl").string(r.baseUrl);
  if (!r.catalog) w.key("catalogError").string(r.catalog.error().text());
  w.key("catalogReachable").boolean(r.catalog.has_value());
  w.key("profile").string(r.profile);
  if (r.catalog) {
    w.key("sampleServices").beginArray();
    for (const ServiceSummary& s : *r.catalog) quarnel::writeJson(w, s);
    w.endArray();
  }
  if (r.signer) {
    w.key("signer");
    quarnel::writeJson(w, *r.signer);
  } else {
    w.key("signerError").string(r.signer.error().text());
  }
  w.key("version").string(kVersion);
  // Beyond the keys above: where the keyring was reached, when it was.
  if (r.keyring) {
    w.key("keyringBus").string(r.keyring->Bus);
    w.key("keyringCollection").string(r.keyring->Collection);
  }
  w.endObject();
}

}  // namespace

Result<void> doctorCommand(const App& app, const Invocation& in) {
  const DoctorReport report{
      .baseUrl = in.client->BaseURL(),
      .profile = in.profile,
      .catalog = in.client->SearchServices(in.ctx, "", 1),
      .signer = KeyringSignerStore().Status(in.profile),
      .keyring = KeyringSignerStore().Locate(),
  };
  return writeJSON(app.stdout_, report);
}

}  // namespace quarnel::cli
