/*
 * Profiles a source range by range and merges the results into one description. describe_in_ranges
 * gives run_range_parts a DescribeRanges client, whose build_part makes a part with its own
 * profile and an engine that runs no queries. fold() and finish() merge part profiles into
 * merged_, and fail() keeps a source failure for the end. Merging has to follow range order,
 * because merge_later puts paths it has not met after the known ones.
 */
#include "profile/describe_ranges.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "profile/structural_profile.h"

namespace jolvan {
namespace {

class ProfilePart final : public RangePart {
 public:
  // With `between_root_array_elements` the cuts fall between the elements of one top-level
  // array, and a part after the first starts inside it (paths collapse every element index).
  ProfilePart(std::uint64_t distinct_cap, const KernelDescriptor* kernel, std::uint64_t start,
              bool between_root_array_elements)
      : profile_(distinct_cap) {
    EngineOptions options;
    options.mode = RunMode::Batched;
    options.kernel = kernel;
    options.hooks.profile = &profile_;
    engine_ = std::make_unique<Engine>(std::vector<Driver>{}, options);
    engine_->advance(static_cast<std::size_t>(start));
    // A start above 0 is what marks a part as not being the first.
    if (between_root_array_elements) engine_->cut_between_root_array_elements(start > 0);
  }

  Engine& engine() override { return *engine_; }
  const StructuralProfile& profile() const { return profile_; }

 private:
  // Declared before the engine, which is given a pointer to it: members are destroyed in reverse
  // order, so the profile outlives the engine.
  StructuralProfile profile_;
  std::unique_ptr<Engine> engine_;
};

// The downcast holds because build_part creates nothing but ProfilePart objects.
const StructuralProfile& profile_of(RangePart& part) {
  return static_cast<ProfilePart&>(part).profile();
}

class DescribeRanges final : public RangeClient {
 public:
  DescribeRanges(std::uint64_t distinct_cap, const KernelDescriptor* kernel,
                 bool between_root_array_elements)
      : distinct_cap_(distinct_cap),
        kernel_(kernel),
        between_root_array_elements_(between_root_array_elements),
        merged_(distinct_cap) {}

  std::unique_ptr<RangePart> build_part(std::uint64_t start) const override {
    return std::make_unique<ProfilePart>(distinct_cap_, kernel_, start,
                                         between_root_array_elements_);
  }

  // The part is owned here, so its engine and profile are freed as soon as the merge is done.
  bool fold(std::unique_ptr<RangePart> tail, std::uint64_t, RangeRunControl&) override {
    merged_.merge_later(profile_of(*tail));
    return false;
  }

  void fail(RangePart&, SourceFailure failure) override {
    // Moves whichever alternative the source failure holds into a RunFailure.
    std::visit([&](auto& reason) { failure_ = RunFailure(std::move(reason)); }, failure);
  }

  void finish(RangePart& tail) override { merged_.merge_later(profile_of(tail)); }

  StructuralProfile& merged() { return merged_; }
  std::optional<RunFailure>& failure() { return failure_; }

 private:
  std::uint64_t distinct_cap_;
  const KernelDescriptor* kernel_;
  bool between_root_array_elements_;
  StructuralProfile merged_;
  std::optional<RunFailure> failure_;
};

}  // namespace

std::expected<Description, RunFailure> describe_in_ranges(RangeSource& source,
                                                          std::uint64_t distinct_cap,
                                                          const KernelDescriptor* kernel,
                                                          Host& host,
                                                          const RangedRunOptions& options) {
  DescribeRanges client(distinct_cap, kernel, options.cuts_between_root_array_elements);
  if (auto run = run_range_parts(source, client, host, options); !run) {
    return std::unexpected(std::visit(
        [](auto& failure) -> RunFailure {
          using Failure = std::decay_t<decltype(failure)>;
          // The lambda is instantiated for each kind of failure and must return one type for all
          // of them. An InternalError becomes a HostError with the same message, and the others
          // pass through as they are.
          if constexpr (std::is_same_v<Failure, InternalError>) {
            return HostError{failure.message};
          } else {
            return failure;
          }
        },
        run.error()));
  }
  // fail() only stores its failure in the client, so a run that returned normally is checked as
  // well; otherwise a partial profile could be returned as a result.
  if (client.failure()) return std::unexpected(std::move(*client.failure()));
  // The run finished at the end of the input, whose length is known by then (a decoded
  // stream's too).
  return make_description(client.merged(), source.input().size());
}

}  // namespace jolvan
