// Loads like a framework and exports none of its functions.
namespace {
[[maybe_unused]] int unused;
}
