// Replies to the management server's data commands (get and set data,
// generic command, start and stop red alert), the readers of their requests,
// the standard reply document and the error reply.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "entholders.h"
#include "hxlclient/hxl_client.h"

// Largest blob of a get-data reply, largest payload of a set-data request.
#define EN_MAX_BLOB_SIZE 0x100000u

int EN_SendPLGetDataMsgReply(_vx_handle_in *handle, const std::string &strSrcType, const std::string &strSrcID,
                             const std::string &strXMLReplyMsg, const std::string &strDataID,
                             uint32_t uiDataBlobLen, const unsigned char *blob);
int EN_SendPLSetDataMsgReply(_vx_handle_in *handle, const std::string &strSrcType, const std::string &strSrcID,
                             std::string &strXMLReplyMsg, int32_t returnCode);
int EN_SendPLStartRedAlertReply(_vx_handle_in *handle, const std::string &strSrcType, const std::string &strSrcID,
                                int32_t returnCode);
int EN_SendPLStopRedAlertReply(_vx_handle_in *handle, const std::string &strSrcType, const std::string &strSrcID,
                               int32_t returnCode);
int EN_SendGenericCommandReply(_vx_handle_in *handle, const std::string &strSrcType, const std::string &strSrcID,
                               std::string &strXMLReplyMsg);

int EN_GetXMLReplyMsg(std::string &out, const char *msgType, int32_t returnCode);

int EN_CopyDataIDFromMsgBuf(MsgbufDesc *buf, std::string &dataId);
int EN_CopyBlobFromMsgBuf(MsgbufDesc *buf, std::string &dataId, std::string &xml, uint32_t &blobLen,
                          OS::CAutoPtr<unsigned char> &blob);

// Payload writers: write at most `room` bytes at dst, return the position after.
unsigned char *PutCharIntoBlob(const char *src, unsigned char *dst, size_t room);
unsigned char *PutUCharIntoBlob(const unsigned char *src, size_t count, unsigned char *dst, size_t room);
unsigned char *PutIntIntoBlob(int32_t v, unsigned char *dst, size_t room);
unsigned char *PutUIntIntoBlob(uint32_t v, unsigned char *dst, size_t room);

// Sends buf as a reply of the given type, version 1, and releases it.
int EN_ReplyMsgErr(_vx_handle_in *handle, MsgbufDesc *buf, uint16_t type, uint16_t priority, uint16_t security);
