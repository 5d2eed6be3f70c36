# Version resource, application manifest and icon of iconmill.exe.
