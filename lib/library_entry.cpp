// Load and unload of libQXStack.so. The SDK's static object and its
// start-up and clean-up hook in here when the SDK lands; until then the
// library carries the client and stack layers only.
