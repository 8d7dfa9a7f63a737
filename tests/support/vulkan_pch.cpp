// The translation unit that builds the precompiled header of the test programs that use the Vulkan
// device; it holds nothing else.
