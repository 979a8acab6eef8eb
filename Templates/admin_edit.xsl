<?xml version="1.0" encoding="UTF-8"?>
<!-- One administrator: local (a mailbox of a domain) or external (an e-mail
     address outside the domains), his name, password (asked twice) and
     rights. The domain choices come from the domain list; the form is posted
     by domain_admin.js. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:str="http://exslt.org/strings" extension-element-prefixes="str">
  <xsl:import href="common/site.xsl"/>

  <xsl:variable name="qm-admin" select="/root/Administrator[@id]"/>
  <xsl:variable name="qm-admin-local" select="not($qm-admin) or $qm-admin/@local = '1'"/>
  <xsl:variable name="qm-admin-domain">
    <xsl:choose>
      <xsl:when test="/root/Domain"><xsl:value-of select="/root/Domain/@id"/></xsl:when>
      <xsl:otherwise><xsl:value-of select="/root/Document/URLPARAMETERS/DOMAIN"/></xsl:otherwise>
    </xsl:choose>
  </xsl:variable>

  <!-- The list the form was opened from: one domain's, else the caller's
       own (the global administrators, or those of his domains). -->
  <xsl:variable name="qm-admins-domain" select="string(/root/Document/URLPARAMETERS/DOMAIN)"/>
  <xsl:variable name="qm-admins-list">admin_list&amp;List=1<xsl:if test="$qm-admins-domain != ''">&amp;domain=<xsl:value-of select="str:encode-uri($qm-admins-domain, true())"/></xsl:if></xsl:variable>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">
        <xsl:choose>
          <xsl:when test="$qm-admin">[$Edit administrator$]</xsl:when>
          <xsl:otherwise>[$New administrator$]</xsl:otherwise>
        </xsl:choose>
      </xsl:with-param>
      <xsl:with-param name="scripts">domain_admin.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:variable name="a" select="$qm-admin"/>
    <form id="qm-admin-form" class="qm-form" method="post" action="Quillmere.dll?view=admin_edit&amp;POSTXML=1"
          data-admin="{$a/@id}" data-domain="{$qm-admin-domain}" data-saved="[$The administrator was saved.$]"
          data-list-domain="{$qm-admins-domain}" data-global-caller="{/root/Access/IsGlobalAdmin}">
      <xsl:call-template name="qm-token-field"/>
      <fieldset id="qm-admin-kind">
        <legend>[$Kind of administrator$]</legend>
        <div class="qm-field qm-field-check">
          <input type="radio" id="qm-admin-local" name="Local" value="1">
            <xsl:if test="$qm-admin-local"><xsl:attribute name="checked">checked</xsl:attribute></xsl:if>
          </input>
          <label for="qm-admin-local">[$Local: a mailbox of a domain$]</label>
        </div>
        <div class="qm-field qm-field-check">
          <input type="radio" id="qm-admin-external" name="Local" value="0">
            <xsl:if test="not($qm-admin-local)"><xsl:attribute name="checked">checked</xsl:attribute></xsl:if>
          </input>
          <label for="qm-admin-external">[$External: an e-mail address$]</label>
        </div>
      </fieldset>
      <xsl:call-template name="qm-field">
        <xsl:with-param name="id">qm-admin-mailbox</xsl:with-param>
        <xsl:with-param name="name">Mailbox</xsl:with-param>
        <xsl:with-param name="label">[$Mailbox$]</xsl:with-param>
        <xsl:with-param name="value" select="$a/UserName"/>
        <xsl:with-param name="autocomplete">off</xsl:with-param>
      </xsl:call-template>
      <div class="qm-field">
        <label for="qm-admin-domain">[$Domain$]</label>
        <select id="qm-admin-domain" name="Domain" data-selected="{$qm-admin-domain}">
          <xsl:for-each select="/root/Domain">
            <option value="{@id}" selected="selected"><xsl:value-of select="Name"/></option>
          </xsl:for-each>
        </select>
      </div>
      <xsl:call-template name="qm-field">
        <xsl:with-param name="id">qm-admin-email</xsl:with-param>
        <xsl:with-param name="name">Email</xsl:with-param>
        <xsl:with-param name="label">[$E-mail address$]</xsl:with-param>
        <xsl:with-param name="type">email</xsl:with-param>
        <xsl:with-param name="value" select="$a/Email"/>
        <xsl:with-param name="autocomplete">off</xsl:with-param>
      </xsl:call-template>
      <xsl:call-template name="qm-field">
        <xsl:with-param name="id">qm-admin-realname</xsl:with-param>
        <xsl:with-param name="name">RealName</xsl:with-param>
        <xsl:with-param name="label">[$Full name$]</xsl:with-param>
        <xsl:with-param name="value" select="$a/RealName"/>
      </xsl:call-template>
      <xsl:call-template name="qm-field">
        <xsl:with-param name="id">qm-admin-password</xsl:with-param>
        <xsl:with-param name="name">Password</xsl:with-param>
        <xsl:with-param name="label">[$Password$]</xsl:with-param>
        <xsl:with-param name="type">password</xsl:with-param>
        <xsl:with-param name="value" select="$a/Password"/>
        <xsl:with-param name="autocomplete">new-password</xsl:with-param>
      </xsl:call-template>
      <xsl:call-template name="qm-field">
        <xsl:with-param name="id">qm-admin-password2</xsl:with-param>
        <xsl:with-param name="name">Password2</xsl:with-param>
        <xsl:with-param name="label">[$Confirm password$]</xsl:with-param>
        <xsl:with-param name="type">password</xsl:with-param>
        <xsl:with-param name="value" select="$a/Password"/>
        <xsl:with-param name="autocomplete">new-password</xsl:with-param>
      </xsl:call-template>
      <div class="qm-field qm-field-check">
        <input type="checkbox" id="qm-admin-disabled" name="Disabled" value="1">
          <xsl:if test="$a/@enabled = '0'"><xsl:attribute name="checked">checked</xsl:attribute></xsl:if>
        </input>
        <label for="qm-admin-disabled">[$Disabled$]</label>
      </div>

      <fieldset id="qm-admin-rights">
        <legend>[$Administrator rights$]</legend>
        <xsl:if test="/root/Access/IsGlobalAdmin = '1'">
          <div class="qm-field qm-field-check">
            <input type="radio" id="qm-admin-type-global" name="Type" value="0">
              <xsl:if test="$a/@global = '1'"><xsl:attribute name="checked">checked</xsl:attribute></xsl:if>
            </input>
            <label for="qm-admin-type-global">[$Global administrator$]</label>
          </div>
        </xsl:if>
        <div class="qm-field qm-field-check">
          <input type="radio" id="qm-admin-type-domains" name="Type" value="1">
            <xsl:if test="not($a/@global = '1')"><xsl:attribute name="checked">checked</xsl:attribute></xsl:if>
          </input>
          <label for="qm-admin-type-domains">[$Administrator of the domains ticked below$]</label>
        </div>
        <div id="qm-admin-domains">
          <xsl:for-each select="/root/Administrator[not(@id)]/Domain[@id != '0']">
            <div class="qm-field qm-field-check">
              <input type="checkbox" id="qm-admin-right-{@id}" class="qm-admin-right" value="{@id}" checked="checked"/>
              <label for="qm-admin-right-{@id}"><xsl:value-of select="Name"/></label>
            </div>
          </xsl:for-each>
        </div>
      </fieldset>
      <div class="qm-actions">
        <button type="submit" class="qm-button">[$Save$]</button>
        <a id="qm-admins-back" class="qm-button qm-button-plain" href="Quillmere.dll?view={$qm-admins-list}">[$Back to the administrators$]</a>
      </div>
    </form>
  </xsl:template>
</xsl:stylesheet>
