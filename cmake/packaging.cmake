# Installed files and the CPack packages.
