on run {daemon_file, agent_file, user}
	set prefs_dir to "/Users/" & user & "/Library/Preferences/com.dovrent.Veltrano/"
	set prefs_toml to quoted form of (prefs_dir & "Veltrano.toml")
	set prefs2_toml to quoted form of (prefs_dir & "Veltrano2.toml")
	set sh1 to "printf '%s' " & quoted form of daemon_file & " > /Library/LaunchDaemons/com.dovrent.Veltrano_service.plist && chown root:wheel /Library/LaunchDaemons/com.dovrent.Veltrano_service.plist;"
	set sh2 to "printf '%s' " & quoted form of agent_file & " > /Library/LaunchAgents/com.dovrent.Veltrano_server.plist && chown root:wheel /Library/LaunchAgents/com.dovrent.Veltrano_server.plist;"
	set sh3 to "cp -rf " & prefs_toml & " /var/root/Library/Preferences/com.dovrent.Veltrano/;"
	set sh4 to "cp -rf " & prefs2_toml & " /var/root/Library/Preferences/com.dovrent.Veltrano/;"
	set sh5 to "launchctl bootout system/com.dovrent.Veltrano_service 2>/dev/null || launchctl unload -w /Library/LaunchDaemons/com.dovrent.Veltrano_service.plist 2>/dev/null || true; launchctl bootstrap system /Library/LaunchDaemons/com.dovrent.Veltrano_service.plist 2>/dev/null || launchctl load -w /Library/LaunchDaemons/com.dovrent.Veltrano_service.plist;"
	do shell script sh1 & sh2 & sh3 & sh4 & sh5 with prompt "Veltrano wants to install daemon and agent" with administrator privileges
end run
