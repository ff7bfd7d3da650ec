on run {user, cur_pid, source_path, expected_sha256}
	set agent_plist to "/Library/LaunchAgents/com.dovrent.Veltrano_server.plist"
	set daemon_plist to "/Library/LaunchDaemons/com.dovrent.Veltrano_service.plist"
	set app_bundle to "/Applications/Veltrano.app"
	set service_exe to app_bundle & "/Contents/MacOS/service"
	set daemon_label to "com.dovrent.Veltrano_service"
	set daemon_socket to "/tmp/Veltrano-service/ipc_service"
	error "the bundle swap of the update is not available in this build" number 1
end run
