// The interface's resources are compiled in by Qt's resource compiler; this
// library holds them and nothing else.
namespace tarvo::resources {
int designResourcesVersion() { return 1; }
}  // namespace tarvo::resources
