// Placeholder entry point; replaced by the command-line dispatch.
int main() { return 0; }
