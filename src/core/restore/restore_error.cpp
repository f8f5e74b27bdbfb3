/*
 * Builds the errors that staging reports, turns them into one line of text and looks inside them.
 * Both message() and cause() visit the stored variant; message() names each alternative, so a new
 * one fails to compile there, while cause() has a catch-all that gives it no cause. A Cleanup
 * wraps a whole earlier error, so the text, the cause chain and the 404 test all follow its source
 * inward.
 */
#include "core/restore/restore_error.hpp"

#include "core/manifest/manifest.hpp"

namespace carrivo::restore {

namespace {

// Puts the call operators of all the lambdas into one overload set, so that std::visit picks one
// by the alternative's type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

RestoreError RestoreError::cleanup(RestoreError source, std::string path, platform::IoError error) {
  return Cleanup{std::make_shared<const RestoreError>(std::move(source)), std::move(path), std::move(error)};
}

std::string RestoreError::message() const {
  return std::visit(
      Overloaded{
          [](const Client& v) { return v.error.message(); },
          [](const Stream& v) { return v.error.message(); },
          [](const Io& v) { return fmt::format("io error: {}", v.error.message); },
          [](const Manifest& v) {
            return fmt::format("manifest is not valid JSON for this version: {}", v.error.message());
          },
          [](const InvalidManifest& v) { return fmt::format("invalid manifest: {}", v.text); },
          [](const UnsafePath& v) {
            return fmt::format("unsafe path in item {}: {}: {}", v.item, v.path, v.reason);
          },
          [](const PathCollision& v) {
            return fmt::format("colliding paths in item {}: {}: {}", v.item, v.path, v.reason);
          },
          [](const EtagChangedTwice&) {
            return std::string("the backup changed twice while it was being downloaded");
          },
          [](const Cleanup& v) {
            // Recursive: each failed clean-up adds its own clause after the source's text,
            // innermost first.
            return fmt::format("{}; additionally the staging directory {} could not be removed: {}",
                               v.source->message(), v.path, v.error.message);
          },
      },
      value_);
}

RestoreError::Cause RestoreError::cause() const {
  // The pointers for Io and Manifest point into this error, so they must not outlive it. For a
  // Cleanup the cause is the wrapped error; the removal failure shows up in message() alone.
  return std::visit(Overloaded{
                        [](const Client& v) -> Cause { return v.error.cause(); },
                        [](const Stream& v) -> Cause { return v.error.cause(); },
                        [](const Io& v) -> Cause { return &v.error; },
                        [](const Manifest& v) -> Cause { return &v.error; },
                        [](const Cleanup& v) -> Cause { return v.source.get(); },
                        [](const auto&) -> Cause { return std::monostate{}; },
                    },
                    value_);
}

RestoreError stage_unsafe_name_error(const std::string& id, std::string reason) {
  // The id itself is at fault, so it fills both the item and the path field.
  return RestoreError::UnsafePath{id, id, std::move(reason)};
}

RestoreError stage_unsafe_item_error(const manifest::Item& item, std::string reason) {
  return RestoreError::UnsafePath{item.id, item.name, std::move(reason)};
}

RestoreError stage_unsafe_path_error(const std::string& id, const manifest::Entry& entry,
                                     std::string reason) {
  return RestoreError::UnsafePath{id, entry.p, std::move(reason)};
}

RestoreError stage_path_collision_error(const manifest::Item& item, const manifest::Entry& entry,
                                        std::string reason) {
  return RestoreError::PathCollision{item.id, entry.p, std::move(reason)};
}

RestoreError archive_size_overflow_error() {
  return RestoreError::invalid_manifest("archive size overflows");
}

bool is_backup_not_found(const RestoreError& error) {
  // Relies on a non-null source, which cleanup() guarantees.
  const RestoreError* e = &error;
  while (const auto* cleanup = e->as<RestoreError::Cleanup>()) e = cleanup->source.get();
  const auto* c = e->as<RestoreError::Client>();
  return c && c->error.is_api_status(404);
}

}  // namespace carrivo::restore
