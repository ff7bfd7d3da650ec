set sh1 to "launchctl unload -w /Library/LaunchDaemons/com.dovrent.Veltrano_service.plist;"
set sh2 to "/bin/rm /Library/LaunchDaemons/com.dovrent.Veltrano_service.plist;"
set sh3 to "/bin/rm /Library/LaunchAgents/com.dovrent.Veltrano_server.plist;"
do shell script sh1 & sh2 & sh3 with prompt "Veltrano wants to unload daemon" with administrator privileges
