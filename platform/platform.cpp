// Anchor of the platform library; the capabilities live in sub-folders.
namespace platform {
const char* platformName() { return "linux"; }
}  // namespace platform
