<?xml version="1.0" encoding="UTF-8"?>
<!-- The page a mailed link leads to: the new password, twice. Without a
     log-on; the link's secret goes back with the form. Works without script. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <xsl:variable name="qm-logged-on" select="false()"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Set a new password$]</xsl:with-param>
      <xsl:with-param name="shape">single</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:if test="LinkInvalid = '1'">
      <xsl:call-template name="qm-message">
        <xsl:with-param name="kind">error</xsl:with-param>
        <xsl:with-param name="text">[$This link is not valid: it is unknown, has been used or has expired. Ask for a new one on the sign-in page.$]</xsl:with-param>
      </xsl:call-template>
      <p><a class="qm-button" href="Quillmere.dll?view=login">[$Sign in$]</a></p>
    </xsl:if>
    <xsl:if test="PasswordSet = '1'">
      <xsl:call-template name="qm-message">
        <xsl:with-param name="text">[$Your new password is set. Sign in with it.$]</xsl:with-param>
      </xsl:call-template>
      <p><a class="qm-button" id="qm-sign-in" href="Quillmere.dll?view=login">[$Sign in$]</a></p>
    </xsl:if>
    <xsl:if test="ResetForm = '1'">
      <xsl:if test="PasswordsDiffer = '1'">
        <xsl:call-template name="qm-message">
          <xsl:with-param name="kind">error</xsl:with-param>
          <xsl:with-param name="text">[$The passwords do not match. Nothing was changed.$]</xsl:with-param>
        </xsl:call-template>
      </xsl:if>
      <xsl:if test="PasswordMissing = '1'">
        <xsl:call-template name="qm-message">
          <xsl:with-param name="kind">error</xsl:with-param>
          <xsl:with-param name="text">[$Enter the new password.$]</xsl:with-param>
        </xsl:call-template>
      </xsl:if>
      <xsl:if test="PasswordTooLong = '1'">
        <xsl:call-template name="qm-message">
          <xsl:with-param name="kind">error</xsl:with-param>
          <xsl:with-param name="text">[$The password is too long.$]</xsl:with-param>
        </xsl:call-template>
      </xsl:if>
      <p>[$Set your new password$]: <strong id="qm-reset-account"><xsl:value-of select="Account"/></strong></p>
      <form class="qm-form" method="post" action="Quillmere.dll?view=password_reset" id="qm-reset">
        <input type="hidden" name="ResetToken" value="{ResetToken}"/>
        <xsl:call-template name="qm-field">
          <xsl:with-param name="id">password</xsl:with-param>
          <xsl:with-param name="label">[$New password$]</xsl:with-param>
          <xsl:with-param name="type">password</xsl:with-param>
          <xsl:with-param name="autocomplete">new-password</xsl:with-param>
          <xsl:with-param name="required">1</xsl:with-param>
        </xsl:call-template>
        <xsl:call-template name="qm-field">
          <xsl:with-param name="id">confirm</xsl:with-param>
          <xsl:with-param name="label">[$Confirm the new password$]</xsl:with-param>
          <xsl:with-param name="type">password</xsl:with-param>
          <xsl:with-param name="autocomplete">new-password</xsl:with-param>
          <xsl:with-param name="required">1</xsl:with-param>
        </xsl:call-template>
        <div class="qm-actions">
          <button type="submit" class="qm-button">[$Set the password$]</button>
        </div>
      </form>
    </xsl:if>
  </xsl:template>
</xsl:stylesheet>
