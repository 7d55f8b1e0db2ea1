// Program entry. (The main window arrives with the shell.)

// The program's file version, stamped into its own ELF section so that
// ReadFileVersion can find it in the executable file.
__attribute__((section(".kestrova_version"), used)) static const char kFileVersion[] = KESTROVA_FILE_VERSION;

int main() { return 0; }
