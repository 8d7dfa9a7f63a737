// The host implementations of the console libraries live in the subfolders of this directory.
namespace Libraries {}
