// The precompiled header of the test programs is built with this program.
int main() { return 0; }
