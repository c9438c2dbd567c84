// The baseline for the station's start under wine: a program that does
// nothing, built once for the console subsystem and once for the GUI
// subsystem (as the station's two builds are). Its time from start to exit
// is what wine itself costs before a program's own code runs.
int main() { return 0; }
